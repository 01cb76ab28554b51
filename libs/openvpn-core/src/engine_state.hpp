#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "qv/openvpn_core/client.hpp"

// What a running session shares with other threads: counters, statistics and the connection
// information, and the stop signal that wakes its loop.
namespace qv::openvpn_core {

struct SharedState {
  std::atomic<std::int64_t> bytes_in{0}, bytes_out{0}, packets_in{0}, packets_out{0};
  std::atomic<std::int64_t> last_received_ns{-1};  // steady clock, -1 before the first packet
  std::array<std::atomic<std::int64_t>, kErrorCount> errors{};
  std::mutex info_mutex;
  ConnectionInfo info;

  void count_error(std::string_view name);
  TransportStats stats() const;
};

// An eventfd the stop handler raises; closed by the loop's end under the same lock, so a late
// stop never writes to a descriptor number that was reused.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  int fd() const { return fd_; }
  void raise();
  bool raised() const { return raised_.load(); }
  void close();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace qv::openvpn_core
