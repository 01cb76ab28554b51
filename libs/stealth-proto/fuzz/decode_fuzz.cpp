// Decodes arbitrary bytes as WebSocket frames, as the client (unmasked) and as the server
// (masked). A decoded frame must encode back to exactly the bytes it consumed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qv/stealth_proto/ws.hpp"

using namespace qv::stealth_proto;

namespace {

void decode_as(std::span<const std::uint8_t> input, bool masked) {
  const auto decoded = ws::decode(input, masked);
  if (!decoded || !decoded->has_value()) return;
  const ws::Frame& frame = **decoded;
  if (frame.consumed > input.size()) std::abort();
  std::optional<ws::MaskingKey> key;
  if (masked) {
    const std::size_t header = frame.consumed - frame.payload.size() - 4;
    key.emplace();
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(header), 4, key->begin());
  }
  std::vector<std::uint8_t> again;
  if (!ws::encode(again, frame.opcode, frame.payload, key)) std::abort();
  if (!std::ranges::equal(again, input.first(frame.consumed))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  decode_as(input, false);
  decode_as(input, true);
  return 0;
}
