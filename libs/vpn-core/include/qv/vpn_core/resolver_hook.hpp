#pragma once

#include <string>
#include <vector>

#include "qv/api/resolve_hook.hpp"
#include "qv/vpn_core/resolver.hpp"

namespace qv::vpn_core {

// Serves the API clients' name lookups from the core's resolver, so the addresses that
// last worked are used when the system's resolver fails or hangs.
class ResolverHook final : public api::ResolveHook {
 public:
  explicit ResolverHook(Resolver resolver) : resolver_(std::move(resolver)) {}

  Result<std::vector<std::string>, std::string> resolve(const std::string& host) override;

 private:
  Resolver resolver_;
};

}  // namespace qv::vpn_core
