/*
 * Adapts the resolver to plain strings: endpoints become address texts without their port, and a
 * failure is reduced to its message.
 */
#include "qv/vpn_core/resolver_hook.hpp"

namespace qv::vpn_core {

Result<std::vector<std::string>, std::string> ResolverHook::resolve(const std::string& host) {
  auto found = resolver_.resolve(host);
  if (!found) return unexpected(std::move(found.error().message));
  std::vector<std::string> addresses;
  addresses.reserve(found->size());
  for (const auto& endpoint : *found) addresses.push_back(endpoint.address().to_string());
  return addresses;
}

}  // namespace qv::vpn_core
