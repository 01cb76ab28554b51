// Checks arbitrary bytes as a whole upgrade request. An accepted request must have been
// acceptable all the while it arrived, and carry a ticket for the policy's node.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_policy.hpp"

using namespace qv::stealth_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto accepted = upgrade::check_request(head, fuzz::policy(), fuzz::kNow);
  if (!accepted) return 0;
  if (accepted->node != fuzz::kNode || accepted->expires <= fuzz::kNow) std::abort();
  if (accepted->accept.size() != 28) std::abort();
  for (std::size_t prefix = 0; prefix <= size; ++prefix) {
    if (!upgrade::may_be_request(head.substr(0, prefix), fuzz::kPath)) std::abort();
  }
  return 0;
}
