#pragma once

// The check of the code behind a browser flow on this system: the flow's token names a process
// whose executable is one of the configured browsers, and the identifier that executable stands
// for is one that the requirement names (`identifier "..."`, compared without case). Whatever
// else the requirement says is vouched for by the configuration (root's, checked file by file).

#include <memory>

#include "qv/browser_proxy_core/flow_decision.hpp"
#include "qv/netext/browser_interception.hpp"

namespace qv::browser_daemon {

class BrowserCodeVerifier final : public browser_proxy_core::CodeVerifier {
 public:
  explicit BrowserCodeVerifier(std::shared_ptr<const netext::BrowserExecutables> executables)
      : executables_(std::move(executables)) {}

  bool satisfies(std::span<const std::uint8_t> auditToken,
                 std::string_view requirement) const override;

 private:
  std::shared_ptr<const netext::BrowserExecutables> executables_;
};

// The identifiers a requirement names, in order.
std::vector<std::string> required_identifiers(std::string_view requirement);

}  // namespace qv::browser_daemon
