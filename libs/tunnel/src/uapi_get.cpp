/*
 * Walks a UAPI get text line by line and turns the counters and handshake time of one peer into a
 * PeerStats. The text is a flat list of key=value lines in which a public_key line opens a peer's
 * section, so a flag tracks whether the current line belongs to the wanted peer. Raw values
 * collect in PeerValues, and the handshake is converted after the last line, because its seconds
 * and nanoseconds arrive on separate lines.
 */
#include <limits>
#include <type_traits>

#include "key_hex.hpp"
#include "qv/tunnel/uapi.hpp"
#include "text.hpp"

namespace qv::tunnel {
namespace {

using Clock = std::chrono::system_clock;

// The values read for the wanted peer so far.
struct PeerValues {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t handshake_sec = 0;
  std::uint32_t handshake_nsec = 0;
};

// Reads one value of the wanted peer into `values`; false when the value does not read.
bool read_peer_value(std::string_view key, std::string_view value, PeerValues& values) {
  const auto read = [&](auto& field) {
    // The field's own type sets the range: 4294967296 reads for the 64-bit seconds but fails for
    // the 32-bit nanoseconds.
    const auto number = text::unsigned_decimal<std::remove_reference_t<decltype(field)>>(value);
    if (number) field = *number;
    return number.has_value();
  };
  if (key == "rx_bytes") return read(values.rx_bytes);
  if (key == "tx_bytes") return read(values.tx_bytes);
  if (key == "last_handshake_time_sec") return read(values.handshake_sec);
  if (key == "last_handshake_time_nsec") return read(values.handshake_nsec);
  // Other keys, such as endpoint, pass without their value being looked at.
  return true;
}

// 1970 plus the seconds and nanoseconds, or nothing when the sum does not fit the clock.
std::optional<Clock::time_point> handshake_time(std::uint64_t sec, std::uint32_t nsec) {
  using Nanos = std::chrono::nanoseconds;
  static_assert(std::is_same_v<Clock::duration, Nanos>);
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
  // Tested by division before the multiplication, which could wrap. With nsec 854775807 the
  // largest sec is 9223372036; one nanosecond more lowers it to 9223372035.
  if (sec > (kMax - nsec) / kNanosPerSecond) return std::nullopt;
  return Clock::time_point(Nanos(static_cast<Nanos::rep>(sec * kNanosPerSecond + nsec)));
}

}  // namespace

Result<PeerStats> peer_stats(std::string_view get_text, const Key& peer) {
  base::SecureString wanted;
  wanted.reserve(2 * Key::kSize);
  append_hex(wanted, peer);

  bool found = false;
  bool inside = false;
  PeerValues values;
  while (!get_text.empty()) {
    const auto end = get_text.find('\n');
    auto line = get_text.substr(0, end);
    // The line is cut off before it is examined, so `continue` still advances. Without the npos
    // case, end + 1 would wrap to 0 and the loop would never end.
    get_text.remove_prefix(end == std::string_view::npos ? get_text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    const auto value = line.substr(equals + 1);
    if (key == "public_key") {
      // Reassigned at each public_key line, so the next peer closes the wanted section while
      // `found` remembers it.
      inside = value == wanted.view();
      found = found || inside;
    } else if (inside && !read_peer_value(key, value, values)) {
      return qv::unexpected(Error::Malformed{});
    }
  }
  if (!found) return qv::unexpected(Error::Malformed{});

  PeerStats stats{.rx_bytes = values.rx_bytes, .tx_bytes = values.tx_bytes, .last_handshake = {}};
  // Zero in both parts means no handshake yet, not a handshake in 1970.
  if (values.handshake_sec != 0 || values.handshake_nsec != 0) {
    stats.last_handshake = handshake_time(values.handshake_sec, values.handshake_nsec);
    if (!stats.last_handshake) return qv::unexpected(Error::Malformed{});
  }
  return stats;
}

}  // namespace qv::tunnel
