/*
 * Checks server catalogue entries, proxy credentials and site exclusions before they are used, and
 * derives the values that follow from them. A check that fails returns a QVError with a fixed text
 * for the first broken rule it meets. filterMode turns the three filter choices into a mode
 * number, and endpoint turns that number into a host and port. validateCredential calls endpoint
 * too, so a credential is accepted only for the address derived from its server and mode.
 */
#include "qv/browser_core/validation.hpp"

#include <re2/re2.h>

#include <array>
#include <limits>
#include <unordered_set>

#include "qv/base/text.hpp"
#include "qv/browser_core/url_reference.hpp"

namespace qv::browser_core {
namespace {

constexpr const char* kInvalidCatalog = "Invalid server catalog.";
constexpr const char* kProbeNotHttps = "The connection check must use HTTPS.";
constexpr const char* kInvalidPolicy = "Invalid server renewal policy.";
constexpr const char* kInvalidCredential = "Invalid or expired proxy credential.";
constexpr const char* kInvalidContract = "Invalid proxy renewal contract.";
constexpr const char* kTooManyExclusions = "Use at most 30 site exclusions.";
constexpr const char* kBadExclusion =
    "Enter domains such as example.com, without URLs or wildcards.";

constexpr std::size_t kMaxExclusions = 30;
constexpr std::size_t kMaxDomainLength = 253;
// filterMode yields modes up to 8 and endpoint adds mode - 1, so 65528 + 7 = 65535 keeps the
// highest derived port in range.
constexpr std::int64_t kMaxPort = 65528;

// Each pattern is compiled once, on first use, and matched against the whole text.
const RE2& host_pattern() {
  static const RE2 pattern("(?i)[a-z0-9.-]+");
  return pattern;
}
// At least one dot is needed and the last label takes letters only, so "localhost" and
// "example.com." both fail. Upper case does not match, so the text must be lower-cased first.
const RE2& domain_pattern() {
  static const RE2 pattern(R"((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63})");
  return pattern;
}
const RE2& lease_session_pattern() {
  static const RE2 pattern("[a-f0-9]{64}");
  return pattern;
}

bool full_match(const RE2& pattern, const std::string& text) {
  return RE2::FullMatch(text, pattern);
}

Expected<void> fail(const char* message) {
  return unexpected(QVError(message));
}

bool lease_is_valid(const LeasePolicy& lease) {
  return lease.version == 1 && lease.authorizationSeconds >= 60 &&
         lease.authorizationSeconds <= 900 && lease.renewAfterSeconds >= 1 &&
         lease.renewAfterSeconds < lease.authorizationSeconds;
}

// Times are in milliseconds but authorizationSeconds is in seconds, hence the factor of 1000. With
// issuedAt 0 and 300 seconds, expiresAt may be at most 300000 and renewAt must lie strictly
// between the two. The optionals are tested first because the later lines dereference them.
bool contract_holds(const Credential& c, const LeasePolicy& lease) {
  if (c.leaseVersion != 1 || !c.session || !c.issuedAt || !c.renewAt || !c.authorizationSeconds) {
    return false;
  }
  if (!full_match(lease_session_pattern(), *c.session)) return false;
  if (*c.authorizationSeconds < 60 || *c.authorizationSeconds > lease.authorizationSeconds) {
    return false;
  }
  return c.expiresAt <= *c.issuedAt + static_cast<double>(*c.authorizationSeconds) * 1000.0 &&
         *c.renewAt > *c.issuedAt && c.expiresAt > *c.renewAt;
}

}  // namespace

Expected<void> validateServer(const Server& server) {
  if (server.id.empty() || !full_match(host_pattern(), server.host) || server.port < 1 ||
      server.port > kMaxPort) {
    return fail(kInvalidCatalog);
  }
  const auto probe = split_url_reference(server.probeUrl);
  if (!probe || !probe->host || probe->host->empty()) return fail(kInvalidCatalog);
  if (probe->scheme != "https" || probe->userinfo) return fail(kProbeNotHttps);
  if (server.lease && !lease_is_valid(*server.lease)) return fail(kInvalidPolicy);
  return {};
}

Expected<void> validateCredential(const Credential& credential, const Server& server,
                                  std::int64_t mode, Millis now) {
  const ModeEndpoint relay = endpoint(server, mode);
  // Without a lease the window is 600 seconds, so expiresAt may lie at most 660000 ms ahead. The
  // extra 60 seconds leave room for a clock that runs behind the issuer's.
  const double window =
      server.lease ? static_cast<double>(server.lease->authorizationSeconds) : 600.0;
  if (credential.node != server.id || credential.mode != mode || credential.host != relay.host ||
      credential.port != relay.port || credential.username.empty() || credential.password.empty() ||
      credential.expiresAt <= now + 5000.0 ||
      credential.expiresAt > now + (window + 60.0) * 1000.0) {
    return fail(kInvalidCredential);
  }
  if (!server.lease) {
    // A lease version on a credential for a server without a lease policy is a mismatch, not an
    // extra to ignore.
    if (credential.leaseVersion) return fail(kInvalidContract);
    return {};
  }
  if (!contract_holds(credential, *server.lease)) return fail(kInvalidContract);
  return {};
}

Expected<std::vector<std::string>> normalizeExclusions(const std::vector<std::string>& entries) {
  // The count is taken before duplicates are dropped, so 31 copies of one domain are refused.
  if (entries.size() > kMaxExclusions) return unexpected(QVError(kTooManyExclusions));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    // Lower-casing is ASCII only: any other letter fails the pattern, which is ASCII.
    std::string cleaned(base::trim_white_space(entry));
    for (char& c : cleaned) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (cleaned.size() > kMaxDomainLength || !full_match(domain_pattern(), cleaned)) {
      return unexpected(QVError(kBadExclusion));
    }
    // The set takes a copy, so the text can still be moved into out. Later duplicates are skipped
    // and the order of first appearance is kept.
    if (seen.insert(cleaned).second) out.push_back(std::move(cleaned));
  }
  return out;
}

std::int64_t filterMode(bool ads, bool malware, bool family) {
  // Indexed by the key "ads malware family" read as three bits, ads the highest:
  // "000" 1, "001" 5, "010" 3, "011" 8, "100" 2, "101" 7, "110" 6, "111" 4.
  static constexpr std::array<std::int64_t, 8> kModes = {1, 5, 3, 8, 2, 7, 6, 4};
  return kModes[(ads ? 4 : 0) | (malware ? 2 : 0) | (family ? 1 : 0)];
}

std::int64_t Preferences::mode() const {
  return filterMode(ads, malware, family);
}

std::string modeName(const Preferences& preferences) {
  std::string name;
  auto add = [&name](bool on, const char* word) {
    if (!on) return;
    if (!name.empty()) name += " + ";
    name += word;
  };
  add(preferences.ads, "Ads");
  add(preferences.malware, "Malware");
  add(preferences.family, "Family");
  return name.empty() ? "No DNS filtering" : name;
}

ModeEndpoint endpoint(const Server& server, std::int64_t mode) {
  // An entry under the decimal mode number, such as "3", replaces host and port together.
  // Otherwise port 443 with mode 3 gives 443 + 3 - 1 = 445, and mode 1 keeps the server's own
  // port.
  if (server.modes) {
    if (auto own = server.modes->find(std::to_string(mode)); own != server.modes->end()) {
      return own->second;
    }
  }
  // An unchecked server may carry any port: saturate rather than overflow.
  std::int64_t port = 0;
  if (__builtin_add_overflow(server.port, mode, &port) || __builtin_sub_overflow(port, 1, &port)) {
    port = mode > 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  return ModeEndpoint{.host = server.host, .port = port};
}

Millis renewalTime(const Credential& credential) {
  // Without a renewAt, renewal falls 90 seconds before expiry.
  return credential.renewAt.value_or(credential.expiresAt - 90000.0);
}

std::string leaseOrigin(const Credential& credential) {
  return "https://" + credential.host + ":" + std::to_string(credential.port);
}

}  // namespace qv::browser_core
