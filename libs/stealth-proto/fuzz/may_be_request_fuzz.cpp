// Feeds arbitrary bytes to the incremental request check. Once bytes cannot begin a request,
// no longer bytes that start with them can: every prefix of a possible request is possible.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_policy.hpp"

using namespace qv::stealth_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!upgrade::may_be_request(bytes, fuzz::kPath)) return 0;
  for (const std::size_t prefix : {size / 2, size == 0 ? 0 : size - 1}) {
    if (!upgrade::may_be_request(bytes.substr(0, prefix), fuzz::kPath)) std::abort();
  }
  return 0;
}
