/*
 * Decides what happens to a browser's network flow: left alone, relayed, sent direct, held or
 * dropped. decide() judges it from address, host, port and policy, and afterSniff() chooses
 * between relay and direct once a host name is at hand; both look names up through matches(). The
 * later groups answer when a failed stream is retried, when the relay is rebuilt, and which signed
 * program counts as a protected browser. Nothing here keeps changing state: apart from name lists
 * built once on first use, answers depend on the arguments and, in verify(), on the verifier
 * passed in.
 */
#include "qv/browser_proxy_core/flow_decision.hpp"

#include <algorithm>
#include <string>

#include "qv/brand/brand.hpp"

namespace qv::browser_proxy_core {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Only A to Z are changed, whatever the locale, so bytes of non-ASCII names pass through
  // untouched.
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string host_of_url(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 literal has colons of its own, so it must not be cut at the first one.
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  return lower(url);
}

bool local_v4(const IPAddress::V4& b) {
  const int a = b[0];
  const int second = b[1];
  return a == 0 || a == 10 || a == 127 || (a == 100 && second >= 64 && second <= 127) ||
         (a == 169 && second == 254) || (a == 172 && second >= 16 && second <= 31) ||
         (a == 192 && second == 168) || a >= 224;
}

bool local_v6(const IPAddress::V6& b) {
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                       b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t x) { return x == 0; });
  };
  // Both the unspecified address :: and loopback ::1, which differ only in the last byte.
  if (zero(0, 15) && b[15] <= 1) return true;
  // The mask ignores the lowest bit, so fc00::/7 covers first bytes FC and FD.
  if ((b[0] & 0xFE) == 0xFC) return true;
  if (b[0] == 0xFF) return true;
  // Link-local fe80::/10: only the top two bits of the second byte count, so fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return local_v4({b[12], b[13], b[14], b[15]});
  return false;
}

bool local_address_text(const std::optional<std::string>& text) {
  return text && FlowDecision::isLocalIP(*text);
}

// Health wins over the kill switch: the kill switch action applies only while the policy is
// unhealthy, and without it an unhealthy policy lets the flow go its normal way.
FlowAction protected_or(const ProxyPolicy& policy, FlowAction healthy, FlowAction kill_switch) {
  if (policy.healthy) return healthy;
  if (policy.killSwitch) return kill_switch;
  return FlowAction::decline;
}

}  // namespace

const std::vector<std::string>& ProxyPolicy::defaultControlHosts() {
  // Entries are lowercased here because matches() lowercases only the host it is given, not the
  // list.
  static const std::vector<std::string> hosts{lower(brand::kBrand.website_domain),
                                              host_of_url(brand::kBrand.vpn_api_url)};
  return hosts;
}

namespace FlowDecision {

FlowAction decide(const FlowFacts& facts, const ProxyPolicy& policy) {
  if (!facts.isProtectedBrowser || policy.paused || !policy.active) return FlowAction::decline;
  if (facts.proto == FlowProtocol::udp) {
    if (facts.port == 53 || local_address_text(facts.remoteIP)) return FlowAction::decline;
    // UDP is never relayed. It is dropped while healthy or under the kill switch, and declined
    // otherwise.
    return protected_or(policy, FlowAction::drop, FlowAction::drop);
  }
  // The address test comes before the host tests, so a flow to a local address is declined
  // whatever name it carries.
  if (local_address_text(facts.remoteIP)) return FlowAction::decline;
  if (facts.remoteHost) {
    const auto& host = *facts.remoteHost;
    if (isLocalHost(host) || matches(host, policy.controlHosts) ||
        matches(host, policy.exclusions)) {
      return FlowAction::decline;
    }
  }
  if (facts.port == 53) return FlowAction::decline;
  if (facts.port == 80 || facts.port == 443) {
    // Web flows are relayed when healthy; under the kill switch an unhealthy relay makes them wait
    // as hold.
    return protected_or(policy, FlowAction::relay, FlowAction::hold);
  }
  return FlowAction::drop;
}

FlowAction afterSniff(std::string_view host, const ProxyPolicy& policy) {
  if (matches(host, policy.controlHosts) || matches(host, policy.exclusions)) {
    return FlowAction::direct;
  }
  return FlowAction::relay;
}

bool isLocalHost(std::string_view host) {
  const auto name = lower(host);
  if (name == "localhost" || name.ends_with(".local") || name.ends_with(".localhost")) return true;
  return isLocalIP(name);
}

bool isLocalIP(std::string_view text) {
  const auto address = IPAddress::parse(text);
  return address && isLocalIP(*address);
}

bool isLocalIP(const IPAddress& address) {
  if (const auto* v4 = address.v4()) return local_v4(*v4);
  return local_v6(*address.v6());
}

bool matches(std::string_view host, std::span<const std::string> names) {
  auto prepared = lower(host);
  const auto first = prepared.find_first_not_of('.');
  if (first == std::string::npos) {
    prepared.clear();
  } else {
    prepared = prepared.substr(first, prepared.find_last_not_of('.') - first + 1);
  }
  return std::ranges::any_of(names, [&](const std::string& entry) {
    if (prepared == entry) return true;
    return prepared.size() > entry.size() && prepared.ends_with(entry) &&
           prepared[prepared.size() - entry.size() - 1] == '.';
  });
}

}  // namespace FlowDecision

namespace RelayRecovery {

Step afterStreamFailure(int attempt, bool relayRecentlyWorked) {
  // At most one retry, on attempt 0, and none when the relay worked recently.
  return attempt == 0 && !relayRecentlyWorked ? Step::retry : Step::fail;
}

bool rebuildRelay(const std::optional<std::string>& currentPassword, std::string_view newPassword,
                  bool afterFailedStreams) {
  return !currentPassword || *currentPassword != newPassword || afterFailedStreams;
}

}  // namespace RelayRecovery

namespace BrowserAttribution {

// The parentheses matter: "and" binds tighter than "or" in the requirement language, so without
// them the later identifiers would be accepted without the anchor.
const std::string_view kRequirement =
    "anchor apple and (identifier \"com.apple.Safari\" or identifier "
    "\"com.apple.SafariTechnologyPreview\" or identifier \"com.apple.WebKit.Networking\")";

const std::vector<std::string>& identifiers() {
  // Kept in lower case because isProtectedBrowser() lowercases its argument before the search.
  static const std::vector<std::string> ids{"com.apple.safari",
                                            "com.apple.safaritechnologypreview"};
  return ids;
}

bool isProtectedBrowser(std::string_view signingIdentifier) {
  return std::ranges::find(identifiers(), lower(signingIdentifier)) != identifiers().end();
}

bool verify(const std::optional<std::vector<std::uint8_t>>& auditToken,
            std::string_view signingIdentifier, const CodeVerifier& verifier) {
  // The identifier alone proves nothing about the running process, so a match still needs an audit
  // token for the verifier; without a token the answer is false.
  if (!isProtectedBrowser(signingIdentifier) || !auditToken) return false;
  return verifier.satisfies(*auditToken, kRequirement);
}

}  // namespace BrowserAttribution

}  // namespace qv::browser_proxy_core
