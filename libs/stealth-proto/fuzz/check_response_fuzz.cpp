// Checks arbitrary bytes as the server's answer to the key of RFC 6455's example. An accepted
// answer must be a head within the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/stealth_proto/upgrade.hpp"

using namespace qv::stealth_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto checked = upgrade::check_response(answer, "dGhlIHNhbXBsZSBub25jZQ==");
  if (!checked) {
    if (checked.error() != malformed("upgrade answer")) std::abort();
    return 0;
  }
  if (size > upgrade::kMaxHead || !upgrade::Head::parse(answer)) std::abort();
  return 0;
}
