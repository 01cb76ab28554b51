#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qv/base/result.hpp"
#include "qv/openvpn/events.hpp"
#include "qv/openvpn/platform.hpp"
#include "qv/openvpn/profile.hpp"

// One OpenVPN connection through the glue: the glue's session runs on a thread "openvpn-core";
// its events become typed events that a second thread "openvpn-events" applies to the
// connection state and forwards to the owner. No call here waits more than two seconds for a
// thread.
namespace qv::openvpn {

// What Session::start can fail with.
struct Error {
  std::string text;  // "invalid OpenVPN profile or key", "could not start OpenVPN worker: ..."
  friend bool operator==(const Error&, const Error&) = default;
};

struct SessionStats {
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::optional<std::chrono::milliseconds> last_packet;
};

namespace detail {
struct Native;
}

// A thread of a session that tells when its work has ended.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  std::string name;
};

// Runs `work` on a new thread named `name`; the system's error text when none can start.
Result<Worker, Error> start_worker(std::string name, std::function<void()> work);

// Waits for the worker until it has ended, looking every 5 ms; past `deadline` logs "OpenVPN
// stop deadline exceeded; detaching worker" at error level and lets it run on.
void join_until(Worker worker, std::chrono::steady_clock::time_point deadline);

class Session {
 public:
  // Checks the final profile text, hands it to the glue and starts both threads. Consumes the
  // config; every copy of the final text is wiped.
  static Result<std::unique_ptr<Session>, Error> start(Config config,
                                                       std::shared_ptr<Platform> platform,
                                                       std::shared_ptr<ConnectionState> state,
                                                       EventSender events);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops, then waits for the events thread (not when that thread drops it); the glue's
  // session is freed by whichever of this and the core thread lets go last.
  ~Session();

  // Idempotent; only the first call asks the glue to stop and waits (at most 2 s).
  void stop();
  // Any thread; never waits for the glue.
  SessionStats stats() const;

 private:
  Session() = default;

  std::shared_ptr<detail::Native> native_;
  std::mutex core_mutex_;
  std::optional<Worker> core_;
  std::optional<Worker> events_;
};

}  // namespace qv::openvpn
