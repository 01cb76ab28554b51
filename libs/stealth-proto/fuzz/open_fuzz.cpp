// Opens arbitrary bytes as the payload of one binary message. A datagram that opens must seal
// back to exactly the same frame; padding must have one of the sizes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qv/stealth_proto/frame.hpp"

using namespace qv::stealth_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const auto opened = frame::open(message);
  if (!opened) {
    if (opened.error() != malformed("message")) std::abort();
    return 0;
  }
  if (!opened->has_value()) {
    if (std::ranges::find(frame::BUCKETS, size) == frame::BUCKETS.end()) std::abort();
    if (message[0] != frame::kPaddingType) std::abort();
    return 0;
  }
  const auto sealed = frame::seal(**opened);
  if (!sealed || !std::ranges::equal(*sealed, message)) std::abort();
  return 0;
}
