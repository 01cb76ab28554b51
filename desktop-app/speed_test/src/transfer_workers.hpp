#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv/api/http.hpp"
#include "qv/speed_test/progress.hpp"
#include "qv/speed_test/wire.hpp"

namespace qv::speed_test {

enum class Direction { Download, Upload };

// What a transfer phase shares with its workers.
struct PhaseShared {
  std::atomic<std::uint64_t> counter{0};
  std::mutex tally_lock;
  ServerTally tally;
  std::mutex error_lock;
  std::optional<std::string> last_error;
  // Upload requests the host answered, accepted and refused.
  std::atomic<std::uint64_t> accepted{0}, refused{0};
  std::string payload;

  void record_error(std::string text);
};

// The workers of one phase, each on a thread of its own with its own client. Dropping the set
// stops every worker (its request ends at once) and waits for them.
class WorkerSet {
 public:
  WorkerSet() = default;
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  ~WorkerSet();

  void start(api::http::Client client, Direction direction, std::string base,
             std::chrono::milliseconds retry_pause, std::shared_ptr<PhaseShared> shared);

 private:
  std::vector<std::jthread> workers_;
};

}  // namespace qv::speed_test
