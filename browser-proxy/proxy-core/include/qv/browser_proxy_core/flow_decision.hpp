#pragma once

// The stateless rules applied to every new flow of the browser: what to do with it, what to do
// once a stream's host is known, and when a relay failure is retried or rebuilds the hop.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/browser_proxy_core/ip_address.hpp"

namespace qv::browser_proxy_core {

enum class FlowProtocol { tcp, udp };

struct FlowFacts {
  bool isProtectedBrowser = false;
  FlowProtocol proto = FlowProtocol::tcp;
  std::optional<std::string> remoteHost;  // a name, or itself an address literal
  std::optional<std::string> remoteIP;    // dotted IPv4 or IPv6 text, maybe with a "%" zone
  std::int64_t port = 0;
};

struct ProxyPolicy {
  bool active = false;
  bool paused = false;
  bool healthy = false;
  bool killSwitch = false;
  std::vector<std::string> exclusions;  // normalized: lower-cased and trimmed
  std::vector<std::string> controlHosts;

  // The website's registrable domain, then the VPN API host; both lower case.
  static const std::vector<std::string>& defaultControlHosts();
};

enum class FlowAction { decline, direct, relay, hold, drop };

namespace FlowDecision {
// The action for a new flow; never `direct`.
FlowAction decide(const FlowFacts& facts, const ProxyPolicy& policy);
// `direct` for a control host or an exclusion, else `relay`.
FlowAction afterSniff(std::string_view host, const ProxyPolicy& policy);
// "localhost", names ending ".local" or ".localhost" (any case), and local address literals.
bool isLocalHost(std::string_view host);
// False when the text is no address.
bool isLocalIP(std::string_view text);
bool isLocalIP(const IPAddress& address);
// The host (lower-cased, outer dots removed) equals an entry or lies below it.
bool matches(std::string_view host, std::span<const std::string> names);
}  // namespace FlowDecision

namespace RelayRecovery {
enum class Step { retry, fail };
// `retry` only for attempt 0 when the relay has not recently worked.
Step afterStreamFailure(int attempt, bool relayRecentlyWorked);
// False only for an unchanged password without failed streams.
bool rebuildRelay(const std::optional<std::string>& currentPassword, std::string_view newPassword,
                  bool afterFailedStreams);
}  // namespace RelayRecovery

// Asks the platform whether the code behind a flow's audit token satisfies a code requirement.
// Any failure of the lookup, the requirement or the check answers false.
class CodeVerifier {
 public:
  virtual ~CodeVerifier() = default;
  virtual bool satisfies(std::span<const std::uint8_t> auditToken,
                         std::string_view requirement) const = 0;
};

namespace BrowserAttribution {
const std::vector<std::string>& identifiers();
// The code requirement the flow's process must satisfy.
extern const std::string_view kRequirement;
bool isProtectedBrowser(std::string_view signingIdentifier);
// A protected browser's identifier, an audit token, and code that satisfies the requirement.
bool verify(const std::optional<std::vector<std::uint8_t>>& auditToken,
            std::string_view signingIdentifier, const CodeVerifier& verifier);
}  // namespace BrowserAttribution

}  // namespace qv::browser_proxy_core
