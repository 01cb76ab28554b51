// Reads one peer's counters from an arbitrary UAPI "get" text. Whatever reads must read the
// same from the plain text written back from it.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/tunnel/uapi.hpp"

namespace {

using qv::tunnel::Key;
using qv::tunnel::PeerStats;

// The peer asked for; its hex text is 0102…20.
const Key& wanted_peer() {
  static const Key key = [] {
    std::array<std::uint8_t, Key::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return Key(bytes);
  }();
  return key;
}

// Two digits per byte keep leading zeros: 1 becomes "01", not "1".
std::string hex(const Key& key) {
  std::string out;
  for (auto byte : key.bytes()) out += fmt::format("{:02x}", byte);
  return out;
}

// Writes a missing handshake as 0 seconds and 0 nanoseconds. Otherwise the time is split at the
// whole second: 1.5 s after the epoch gives sec 1 and nsec 500000000. The remainder is written as
// a raw tick count, so this relies on nanosecond ticks.
std::string get_text(const PeerStats& stats) {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;
  if (stats.last_handshake) {
    const auto since = stats.last_handshake->time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    sec = static_cast<std::uint64_t>(whole.count());
    nsec = static_cast<std::uint32_t>((since - whole).count());
  }
  return fmt::format(
      "public_key={}\nrx_bytes={}\ntx_bytes={}\nlast_handshake_time_sec={}\n"
      "last_handshake_time_nsec={}\n",
      hex(wanted_peer()), stats.rx_bytes, stats.tx_bytes, sec, nsec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stats = qv::tunnel::peer_stats(text, wanted_peer());
  if (!stats) return 0;
  // Zero stands for "no handshake" in the written text, so a parsed time at or before the epoch
  // must not occur.
  if (stats->last_handshake && stats->last_handshake->time_since_epoch().count() <= 0) {
    std::abort();
  }
  // The rewritten text holds just this peer's five lines, so the second parse must succeed and
  // match whatever else the input contained.
  auto again = qv::tunnel::peer_stats(get_text(*stats), wanted_peer());
  if (!again || !(*again == *stats)) std::abort();
  return 0;
}
