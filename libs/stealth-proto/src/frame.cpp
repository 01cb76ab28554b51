/*
 * Builds and reads the fixed-size frames. seal_into picks a frame's size with canonical_size, and
 * open works it out again from the length field, so a datagram has exactly one accepted frame.
 */
#include "qv/stealth_proto/frame.hpp"

#include <algorithm>

namespace qv::stealth_proto::frame {
namespace {

constexpr std::size_t kHeader = 3;

// The smallest size that holds `length` datagram bytes and the header; 0 when none does.
std::size_t canonical_size(std::size_t length) {
  // Relies on BUCKETS ascending. 125 bytes and the header fill 128; 126 need 256.
  for (const std::size_t size : BUCKETS) {
    if (size >= length + kHeader) return size;
  }
  return 0;
}

bool is_bucket(std::size_t size) {
  return std::ranges::find(BUCKETS, size) != BUCKETS.end();
}

Error bad_message() {
  return malformed("message");
}

}  // namespace

// The datagram must not lie in `out`, which is cleared before the copy.
Result<void> seal_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> datagram) {
  if (datagram.size() > MAX_DATAGRAM) return unexpected(too_long("datagram"));
  const std::size_t size = canonical_size(datagram.size());
  out.clear();
  out.reserve(size);
  out.push_back(kDatagramType);
  // High byte first: a length of 300 is written as 1, 44.
  out.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(datagram.size() & 0xff));
  out.insert(out.end(), datagram.begin(), datagram.end());
  out.resize(size, 0);
  return {};
}

Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> out;
  if (auto sealed = seal_into(out, datagram); !sealed) return unexpected(sealed.error());
  return out;
}

std::vector<std::uint8_t> padding(std::uint32_t r) {
  std::vector<std::uint8_t> out(BUCKETS[r % BUCKETS.size()], 0);
  // The length bytes stay 0, as open demands.
  out[0] = kPaddingType;
  return out;
}

Result<std::optional<std::span<const std::uint8_t>>> open(std::span<const std::uint8_t> message) {
  // Every size is at least 128, so the header bytes read next exist.
  if (!is_bucket(message.size())) return unexpected(bad_message());
  const std::uint8_t type = message[0];
  const std::size_t length = static_cast<std::size_t>(message[1]) << 8 | message[2];
  if (type == kDatagramType) {
    // A length above MAX_DATAGRAM gives 0, which equals no frame size, so the subspans below stay
    // inside the message.
    if (canonical_size(length) != message.size()) return unexpected(bad_message());
  } else if (type != kPaddingType || length != 0) {
    return unexpected(bad_message());
  }
  const auto rest = message.subspan(kHeader + length);
  if (std::ranges::any_of(rest, [](std::uint8_t byte) { return byte != 0; })) {
    return unexpected(bad_message());
  }
  // Differs from an empty datagram, which gives an empty view.
  if (type == kPaddingType) return std::nullopt;
  return message.subspan(kHeader, length);
}

}  // namespace qv::stealth_proto::frame
