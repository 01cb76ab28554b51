/*
 * Keeps the session's counters in atomics, so stats() needs no lock, and wakes the session's loop
 * through an eventfd.
 */
#include "engine_state.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace qv::openvpn_core {

void SharedState::count_error(std::string_view name) {
  const auto found = std::ranges::find(kErrorNames, name);
  if (found != std::end(kErrorNames))
    ++errors[static_cast<std::size_t>(found - std::begin(kErrorNames))];
}

TransportStats SharedState::stats() const {
  TransportStats stats;
  stats.bytes_in = bytes_in.load();
  stats.bytes_out = bytes_out.load();
  stats.packets_in = packets_in.load();
  stats.packets_out = packets_out.load();
  const auto last = last_received_ns.load();
  if (last >= 0) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Converts nanoseconds to units of 1/1024 second: 1.5 s is 1'500'000'000 * 1024 /
    // 1'000'000'000 = 1536.
    stats.last_packet_received = std::max<std::int64_t>(0, now - last) * 1024 / 1'000'000'000;
  }
  return stats;
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopSignal::~StopSignal() {
  close();
}

void StopSignal::raise() {
  // Set before the write, so a loop woken by the descriptor already finds raised() true. After
  // close() the flag is still set, but nothing is written.
  raised_ = true;
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  }
}

void StopSignal::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qv::openvpn_core
