// Verifies arbitrary text as a ticket. A ticket that verifies must name the expected node and
// expire after now.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_policy.hpp"

using namespace qv::stealth_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& policy = fuzz::policy();
  const auto verified = ticket::verify(text, policy.keys, policy.node, fuzz::kNow);
  if (!verified) return 0;
  if (verified->node != policy.node || verified->expires <= fuzz::kNow) std::abort();
  if (size > ticket::kMaxText) std::abort();
  return 0;
}
