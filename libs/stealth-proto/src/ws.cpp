/*
 * Reads and writes single WebSocket frames over byte buffers. Decoding takes one frame from the
 * front of the input and also reports how many bytes it used, so a caller can drop them and go on;
 * encoding appends one frame to a buffer. Both handle the 7-bit and 16-bit length forms and share
 * the masking routine. Messages split over several frames are not accepted.
 */
#include "qv/stealth_proto/ws.hpp"

#include <cstring>
#include <string_view>

#include "qv/base/utf8.hpp"

namespace qv::stealth_proto::ws {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// Text and continuation frames are missing from the list, so decode refuses them as malformed.
bool known_opcode(std::uint8_t opcode) {
  return opcode == kBinary || opcode == kClose || opcode == kPing || opcode == kPong;
}

// Relies on control opcodes being numbered from close upwards, above the data opcodes.
bool is_control(std::uint8_t opcode) {
  return opcode >= kClose;
}

// dst[i] = src[i] ^ key[i % 4], eight bytes at a time: masking is the sender's cost per byte.
void xor_mask(std::uint8_t* dst, const std::uint8_t* src, std::size_t size,
              std::span<const std::uint8_t> key) {
  // Copying the repeated key and the data through memory in the same way keeps the bytes lined up
  // on machines of either byte order, and needs no alignment.
  std::uint8_t repeated[8];
  for (std::size_t i = 0; i < 8; ++i) repeated[i] = key[i % 4];
  std::uint64_t key64 = 0;
  std::memcpy(&key64, repeated, sizeof key64);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, src + i, sizeof word);
    word ^= key64;
    std::memcpy(dst + i, &word, sizeof word);
  }
  // Here `i` is a multiple of 8, so key[i % 4] goes on exactly where the whole words stopped.
  // Source and target may be the same buffer, as in decode.
  for (; i < size; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ key[i % 4]);
}

// Leaves out 1004 to 1006, which are reserved and must not appear in a close frame.
bool accepted_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// An empty optional means that more bytes are needed and the call should be repeated with a longer
// input; an error means that no further bytes can mend the frame. `masked` says what the peer must
// do, and a frame that differs either way is refused.
Result<std::optional<Frame>> decode(std::span<const std::uint8_t> input, bool masked) {
  if (input.size() < 2) return std::nullopt;
  const std::uint8_t first = input[0];
  const std::uint8_t opcode = first & 0x0f;
  // Comparing the whole upper half demands a final frame and also that the three reserved bits are
  // zero.
  if ((first & 0xf0) != kFin || !known_opcode(opcode)) return unexpected(malformed("frame"));
  if (((input[1] & kMaskBit) != 0) != masked) return unexpected(malformed("frame mask"));
  const std::uint8_t length_field = input[1] & 0x7f;
  if (length_field == kLength64) return unexpected(too_long("frame"));

  std::size_t header = 2;
  std::size_t length = length_field;
  if (length_field == kLength16) {
    if (input.size() < 4) return std::nullopt;
    length = static_cast<std::size_t>(input[2]) << 8 | input[3];
    // Lengths up to 125 must use the short form, so 16-bit values below 126 are refused.
    if (length < kLength16) return unexpected(malformed("frame length"));
    // A control frame carries at most 125 bytes, so the long form alone shows that it is too big.
    if (is_control(opcode)) return unexpected(malformed("control frame"));
    header = 4;
  }

  const std::size_t key_size = masked ? 4 : 0;
  // A masked frame with 5 payload bytes needs 2 + 4 + 5 = 11. The subspans below depend on this
  // check.
  if (input.size() < header + key_size + length) return std::nullopt;
  const auto key = input.subspan(header, key_size);
  const auto body = input.subspan(header + key_size, length);
  Frame frame{opcode, std::vector<std::uint8_t>(body.begin(), body.end()),
              header + key_size + length};
  // Must come before the close check, which reads the code and reason in clear.
  if (masked) xor_mask(frame.payload.data(), frame.payload.data(), frame.payload.size(), key);
  if (opcode == kClose && !valid_close(frame.payload)) return unexpected(malformed("close frame"));
  return frame;
}

// The size checks come first, so a refused frame leaves `out` as it was. `payload` must not point
// into `out`, since growing the buffer can move its bytes.
Result<void> encode(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                    std::span<const std::uint8_t> payload, std::optional<MaskingKey> mask) {
  if (payload.size() > kMaxPayload || (is_control(opcode) && payload.size() > kMaxControlPayload)) {
    return unexpected(too_long("frame"));
  }
  const std::uint8_t mask_bit = mask ? kMaskBit : 0;
  out.push_back(static_cast<std::uint8_t>(kFin | opcode));
  // 125 still fits the 7-bit field; 126 and 127 there mark the longer forms. A payload of 300 is
  // written as 126, 01, 2C.
  if (payload.size() >= kLength16) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | kLength16));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
  }
  if (!mask) {
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }
  out.insert(out.end(), mask->begin(), mask->end());
  const std::size_t start = out.size();
  // The buffer grows before data() is taken, because resizing may move it. Masking then writes
  // straight into the new space, without a second copy.
  out.resize(start + payload.size());
  xor_mask(out.data() + start, payload.data(), payload.size(), *mask);
  return {};
}

// An empty payload is a close without a code. A single byte is half a code and fails. Otherwise
// the first two bytes are the code, high byte first (03 E8 is 1000), and the rest must be UTF-8.
bool valid_close(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return true;
  if (payload.size() == 1) return false;
  const unsigned code = static_cast<unsigned>(payload[0]) << 8 | payload[1];
  const auto reason = payload.subspan(2);
  return accepted_close_code(code) &&
         base::is_utf8({reinterpret_cast<const char*>(reason.data()), reason.size()});
}

}  // namespace qv::stealth_proto::ws
