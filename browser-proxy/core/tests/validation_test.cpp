/*
 * Fixes the rules for servers, credentials, site exclusions, filter modes and URL references, down
 * to the exact error message. Most tests start from a value that passes, change one thing and
 * compare the message, so a row shows which rule refused it. Rows with two faults fix the order of
 * the checks. Times are measured from the constant kNow and handed in, so no result depends on the
 * real clock.
 */
#include "qv/browser_core/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qv/browser_core/url_reference.hpp"

namespace qv::browser_core {
namespace {

constexpr const char* kCatalog = "Invalid server catalog.";
constexpr const char* kHttps = "The connection check must use HTTPS.";
constexpr const char* kPolicy = "Invalid server renewal policy.";
constexpr const char* kCredential = "Invalid or expired proxy credential.";
constexpr const char* kContract = "Invalid proxy renewal contract.";
constexpr const char* kTooMany = "Use at most 30 site exclusions.";
constexpr const char* kBadDomain = "Enter domains such as example.com, without URLs or wildcards.";

// Passes validateServer unchanged and has no lease; the tables break one field of a fresh copy at
// a time.
Server good_server() {
  Server s;
  s.id = "de-1";
  s.country = "Germany";
  s.city = "Berlin";
  s.code = "DE";
  s.host = "de1.exit.test";
  s.port = 8443;
  s.available = true;
  s.probeUrl = "https://de1.exit.test/probe";
  return s;
}

// The error message, or "" when the result passed.
template <class T>
std::string message_of(const Expected<T>& result) {
  // Folding success into "" lets one comparison cover both outcomes in a table.
  return result ? std::string() : result.error().message();
}

TEST(Validation, ServerChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Server&)> change;
    const char* message;  // "" passes
  };
  // Arguments are the version, the authorization seconds and the renewal seconds. The inner lambda
  // captures by value because it outlives this call inside the table.
  auto lease = [](std::int64_t v, std::int64_t auth, std::int64_t renew) {
    return [=](Server& s) { s.lease = LeasePolicy{v, auth, renew}; };
  };
  // The highest port is 65528 because each mode has its own port counted up from the base: mode 8
  // uses base + 7, which is 65535. Lease rows show version 1 only, an authorization of 60 to 900
  // seconds, and a renewal of at least 1 second that comes strictly before the end: 899 of 900
  // passes, 60 of 60 does not.
  const std::vector<Case> cases = {
      {"as given", [](Server&) {}, ""},
      {"port 65528", [](Server& s) { s.port = 65528; }, ""},
      {"port 65529", [](Server& s) { s.port = 65529; }, kCatalog},
      {"port 65535", [](Server& s) { s.port = 65535; }, kCatalog},
      {"port 0", [](Server& s) { s.port = 0; }, kCatalog},
      {"host with underscore", [](Server& s) { s.host = "de_1.exit.test"; }, kCatalog},
      {"host in capitals", [](Server& s) { s.host = "DE1.EXIT.TEST"; }, ""},
      {"host with a line break", [](Server& s) { s.host = "de1.exit.test\n"; }, kCatalog},
      {"empty host", [](Server& s) { s.host = ""; }, kCatalog},
      {"empty id", [](Server& s) { s.id = ""; }, kCatalog},
      {"probe without host", [](Server& s) { s.probeUrl = "https:///probe"; }, kCatalog},
      {"probe not a reference", [](Server& s) { s.probeUrl = "https://a b/"; }, kCatalog},
      {"probe over http", [](Server& s) { s.probeUrl = "http://de1.exit.test/p"; }, kHttps},
      {"probe scheme in capitals", [](Server& s) { s.probeUrl = "HTTPS://de1.exit.test/"; },
       kHttps},
      {"probe with user", [](Server& s) { s.probeUrl = "https://me@de1.exit.test/"; }, kHttps},
      {"probe with password", [](Server& s) { s.probeUrl = "https://me:pw@de1.exit.test/"; },
       kHttps},
      {"probe without scheme", [](Server& s) { s.probeUrl = "//de1.exit.test/"; }, kHttps},
      {"lease 1/900/899", lease(1, 900, 899), ""},
      {"lease 1/60/1", lease(1, 60, 1), ""},
      {"lease 1/901/10", lease(1, 901, 10), kPolicy},
      {"lease 1/59/10", lease(1, 59, 10), kPolicy},
      {"lease 1/60/60", lease(1, 60, 60), kPolicy},
      {"lease 1/300/0", lease(1, 300, 0), kPolicy},
      {"lease 2/300/100", lease(2, 300, 100), kPolicy},
      {"http probe before bad lease",
       [](Server& s) {
         // Both the probe and the lease are wrong here; the HTTPS message shows that the probe is
         // checked first.
         s.probeUrl = "http://x/";
         s.lease = LeasePolicy{2, 1, 1};
       },
       kHttps},
      {"bad port before http probe",
       [](Server& s) {
         // The port belongs to the catalog checks, which come before the scheme of the probe.
         s.port = 0;
         s.probeUrl = "http://x/";
       },
       kCatalog},
  };
  for (const auto& c : cases) {
    Server s = good_server();
    c.change(s);
    EXPECT_EQ(message_of(validateServer(s)), c.message) << c.what;
  }
}

// Milliseconds, like the other times of a credential; 300'000 added to it is five minutes later.
constexpr Millis kNow = 1'700'000'000'000.0;

// Builds a credential that matches the server for this mode and expires 300 s after kNow, well
// inside the permitted range.
Credential good_credential(const Server& server, std::int64_t mode) {
  Credential c;
  c.username = "user";
  c.password = "secret";
  c.expiresAt = kNow + 300'000;
  // Host and port come from the mode's endpoint, not from the server's base port: for mode 6 on
  // port 8443 the credential must name 8448.
  const ModeEndpoint relay = endpoint(server, mode);
  c.host = relay.host;
  c.port = relay.port;
  c.mode = mode;
  c.node = server.id;
  return c;
}

// The credential's window may not exceed the 300 s given here.
Server lease_server() {
  Server s = good_server();
  s.lease = LeasePolicy{1, 300, 200};
  return s;
}

// Issued at kNow, renewed after 200 s and expiring after 300 s, so expiry falls exactly on the end
// of the window and renewal lies strictly between the two.
Credential lease_credential() {
  Credential c = good_credential(lease_server(), 6);
  c.leaseVersion = 1;
  c.session = std::string(64, 'a');
  c.issuedAt = kNow;
  c.authorizationSeconds = 300;
  c.renewAt = kNow + 200'000;
  c.expiresAt = kNow + 300'000;
  return c;
}

// Identity, sign-in data and expiry are checked before the lease contract, which is why the two
// groups of rows expect different messages.
TEST(Validation, CredentialChecksInOrder) {
  struct Case {
    const char* what;
    bool lease;
    std::function<void(Credential&)> change;
    const char* message;
  };
  // Expiry must be more than 5000 ms ahead: 5000 fails and 5001 passes. The far limit is
  // inclusive, 660 s without a lease and 360 s with this server's 300 s lease. Host comparison
  // respects case. In the "other mode" row host and port still fit mode 6, so the mode number
  // alone is what fails.
  const std::vector<Case> cases = {
      {"plain as given", false, [](Credential&) {}, ""},
      {"other node", false, [](Credential& c) { c.node = "de-2"; }, kCredential},
      {"other mode", false, [](Credential& c) { c.mode = 5; }, kCredential},
      {"other host", false, [](Credential& c) { c.host = "x.test"; }, kCredential},
      {"host differs in case", false, [](Credential& c) { c.host = "DE1.exit.test"; }, kCredential},
      {"other port", false, [](Credential& c) { c.port += 1; }, kCredential},
      {"empty user", false, [](Credential& c) { c.username = ""; }, kCredential},
      {"empty password", false, [](Credential& c) { c.password = ""; }, kCredential},
      {"expires at now + 5000", false, [](Credential& c) { c.expiresAt = kNow + 5000; },
       kCredential},
      {"expires at now + 5001", false, [](Credential& c) { c.expiresAt = kNow + 5001; }, ""},
      {"expires 660 s ahead", false, [](Credential& c) { c.expiresAt = kNow + 660'000; }, ""},
      {"expires 660.001 s ahead", false, [](Credential& c) { c.expiresAt = kNow + 660'001; },
       kCredential},
      {"lease version without lease", false, [](Credential& c) { c.leaseVersion = 1; }, kContract},
      {"expired and lease version", false,
       [](Credential& c) {
         // Expired and also carrying a lease field that this server does not offer; the credential
         // message wins because expiry is looked at first.
         c.expiresAt = kNow;
         c.leaseVersion = 1;
       },
       kCredential},
      {"lease as given", true, [](Credential&) {}, ""},
      {"lease: 360 s ahead", true,
       [](Credential& c) {
         // Issue time moves along with expiry, so the window is still exactly 300 s: 360'000 -
         // 60'000. This leaves the distance from kNow as the only thing tested, and 360 s is still
         // accepted.
         c.issuedAt = kNow + 60'000;
         c.renewAt = kNow + 200'000;
         c.expiresAt = kNow + 360'000;
       },
       ""},
      {"lease: 360.001 s ahead", true,
       [](Credential& c) {
         // One millisecond later than the row above, with the window again 300 s, so only the far
         // limit can refuse it.
         c.issuedAt = kNow + 60'001;
         c.expiresAt = kNow + 360'001;
       },
       kCredential},
      {"lease: no version", true, [](Credential& c) { c.leaseVersion.reset(); }, kContract},
      {"lease: version 2", true, [](Credential& c) { c.leaseVersion = 2; }, kContract},
      {"lease: no session", true, [](Credential& c) { c.session.reset(); }, kContract},
      {"lease: no issuedAt", true, [](Credential& c) { c.issuedAt.reset(); }, kContract},
      {"lease: no renewAt", true, [](Credential& c) { c.renewAt.reset(); }, kContract},
      {"lease: no window", true, [](Credential& c) { c.authorizationSeconds.reset(); }, kContract},
      {"lease: session in capitals", true, [](Credential& c) { c.session = std::string(64, 'A'); },
       kContract},
      {"lease: session of 63 digits", true, [](Credential& c) { c.session = std::string(63, '1'); },
       kContract},
      {"lease: window 59", true, [](Credential& c) { c.authorizationSeconds = 59; }, kContract},
      {"lease: window above the server's", true,
       [](Credential& c) { c.authorizationSeconds = 301; }, kContract},
      {"lease: expires after the window", true,
       [](Credential& c) {
         // The window ends at kNow + 100'000 and expiry lies one millisecond beyond. Renewal is
         // moved to 50 s because the usual 200 s would fall after expiry and break another rule as
         // well.
         c.authorizationSeconds = 100;
         c.expiresAt = kNow + 100'001;
         c.renewAt = kNow + 50'000;
       },
       kContract},
      {"lease: renewAt equals issuedAt", true, [](Credential& c) { c.renewAt = kNow; }, kContract},
      {"lease: renewAt equals expiresAt", true, [](Credential& c) { c.renewAt = c.expiresAt; },
       kContract},
  };
  for (const auto& c : cases) {
    // Server and credential must be of the same kind, since a lease on only one side is itself a
    // contract error.
    const Server server = c.lease ? lease_server() : good_server();
    Credential credential = c.lease ? lease_credential() : good_credential(server, 6);
    c.change(credential);
    EXPECT_EQ(message_of(validateCredential(credential, server, 6, kNow)), c.message) << c.what;
  }
}

// Entries are trimmed, lower-cased and stripped of repeats, or the whole list is refused with one
// message.
TEST(Validation, Exclusions) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
    const char* message;
  };
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, 58 more and ".com" bring it to 254. No
  // label is too long, so only the total length can fail.
  const std::string long_domain =
      label63 + "." + label63 + "." + label63 + "." + std::string(58, 'b') + ".com";  // 254
  // The limit counts entries as given, before repeats are dropped: 30 equal ones pass and shrink
  // to one, 31 are refused. Trimming covers the no-break space too, and the order of first
  // appearance is kept.
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"trimmed and lower-cased",
       {"  Example.COM \n", "\u00a0a-b.co.uk\t"},
       {"example.com", "a-b.co.uk"},
       ""},
      {"repeat kept once at first place",
       {"b.test", "a.test", "B.TEST "},
       {"b.test", "a.test"},
       ""},
      {"30 entries", std::vector<std::string>(30, "a.test"), {"a.test"}, ""},
      {"31 equal entries", std::vector<std::string>(31, "a.test"), {}, kTooMany},
      {"scheme", {"https://a.test"}, {}, kBadDomain},
      {"path", {"a.test/x"}, {}, kBadDomain},
      {"port", {"a.test:443"}, {}, kBadDomain},
      {"wildcard", {"*.a.test"}, {}, kBadDomain},
      {"no dot", {"localhost"}, {}, kBadDomain},
      {"trailing dot", {"a.test."}, {}, kBadDomain},
      {"spaces only", {"   "}, {}, kBadDomain},
      {"digit in last label", {"a.t3st"}, {}, kBadDomain},
      {"hyphen at label end", {"a-.test"}, {}, kBadDomain},
      {"label of 64", {std::string(64, 'a') + ".test"}, {}, kBadDomain},
      {"non-ASCII letter", {"b\u00fccher.test"}, {}, kBadDomain},
      {"254 characters", {long_domain}, {}, kBadDomain},
      {"one bad entry fails all", {"a.test", "bad"}, {}, kBadDomain},
  };
  ASSERT_EQ(long_domain.size(), 254u);
  for (const auto& c : cases) {
    auto result = normalizeExclusions(c.in);
    EXPECT_EQ(message_of(result), c.message) << c.what;
    // A refused list has no value to compare; its message was checked above.
    if (result) {
      EXPECT_EQ(*result, c.out) << c.what;
    }
  }
  // Dropping the first character leaves labels of 62, 63, 63, 58 and 3, which is the longest total
  // that passes.
  const std::string domain253 = long_domain.substr(1);
  EXPECT_TRUE(normalizeExclusions({domain253})) << "253 characters pass";
}

TEST(Validation, FilterModes) {
  struct Case {
    bool ads, malware, family;
    std::int64_t mode;
    const char* name;
  };
  // The numbers are not a sum of flags: all three filters give 4, while ads with malware give 6.
  // The eight rows cover each combination of the three switches.
  const std::vector<Case> cases = {
      {false, false, false, 1, "No DNS filtering"},
      {true, false, false, 2, "Ads"},
      {false, true, false, 3, "Malware"},
      {true, true, true, 4, "Ads + Malware + Family"},
      {false, false, true, 5, "Family"},
      {true, true, false, 6, "Ads + Malware"},
      {true, false, true, 7, "Ads + Family"},
      {false, true, true, 8, "Malware + Family"},
  };
  for (const auto& c : cases) {
    Preferences p;
    p.ads = c.ads;
    p.malware = c.malware;
    p.family = c.family;
    // The free function and the member of Preferences must agree on the number.
    EXPECT_EQ(filterMode(c.ads, c.malware, c.family), c.mode) << c.name;
    EXPECT_EQ(p.mode(), c.mode) << c.name;
    EXPECT_EQ(modeName(p), c.name);
  }
  EXPECT_EQ(Preferences::defaults().mode(), 6);
}

TEST(Validation, EndpointsAndDerivedValues) {
  Server s = good_server();
  // Keys are mode numbers written as text. The key "two" stands for no mode and must not disturb
  // the lookup of the others.
  s.modes = std::map<std::string, ModeEndpoint>{{"2", {"m2.exit.test", 9002}},
                                                {"two", {"t.exit.test", 1}}};
  struct Case {
    std::int64_t mode;
    ModeEndpoint expected;
  };
  // Only mode 2 has an entry of its own. The rest fall back to the server's host and to its port +
  // mode - 1, so mode 3 gives 8443 + 2 = 8445.
  const std::vector<Case> cases = {
      {1, {"de1.exit.test", 8443}},
      {2, {"m2.exit.test", 9002}},
      {3, {"de1.exit.test", 8445}},
      {6, {"de1.exit.test", 8448}},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(s, c.mode), c.expected) << c.mode;
  s.modes.reset();
  EXPECT_EQ(endpoint(s, 2), (ModeEndpoint{"de1.exit.test", 8444}));

  Credential c = good_credential(good_server(), 1);
  // Without renewAt, renewal falls 90 s before expiry, here kNow + 210'000. A renewAt that is set
  // is used as it is.
  EXPECT_EQ(renewalTime(c), c.expiresAt - 90000);
  c.renewAt = kNow + 1;
  EXPECT_EQ(renewalTime(c), kNow + 1);
  EXPECT_EQ(leaseOrigin(c), "https://de1.exit.test:8443");

  Preferences p;
  // An unset kill switch counts as on; only an explicit false turns it off.
  for (auto [value, on] : std::vector<std::pair<std::optional<bool>, bool>>{
           {std::nullopt, true}, {true, true}, {false, false}}) {
    p.killSwitch = value;
    EXPECT_EQ(p.isKillSwitchOn(), on);
  }
}

// Components come back exactly as written, without lower-casing or percent-decoding.
TEST(UrlReference, SplitsComponentsKeepingCase) {
  struct Case {
    const char* text;
    std::optional<UrlReference> expected;
  };
  // Query and fragment default to unset, which differs from empty.
  auto ref = [](std::optional<std::string> scheme, std::optional<std::string> userinfo,
                std::optional<std::string> host, std::optional<std::string> port, std::string path,
                std::optional<std::string> query = {}, std::optional<std::string> fragment = {}) {
    return UrlReference{scheme, userinfo, host, port, path, query, fragment};
  };
  const std::vector<Case> cases = {
      {"HTTPS://Exit.Test:443/p?q=1#f", ref("HTTPS", {}, "Exit.Test", "443", "/p", "q=1", "f")},
      {"https://u:p@h/", ref("https", "u:p", "h", {}, "/")},
      {"https://@h", ref("https", "", "h", {}, "")},
      {"https:///x", ref("https", {}, "", {}, "/x")},
      {"https://h:/", ref("https", {}, "h", "", "/")},
      {"https://[2001:db8::1]:8443/", ref("https", {}, "[2001:db8::1]", "8443", "/")},
      {"mailto:a@b.test", ref("mailto", {}, {}, {}, "a@b.test")},
      {"//h/p", ref({}, {}, "h", {}, "/p")},
      {"/p%20q", ref({}, {}, {}, {}, "/p%20q")},
      {"", ref({}, {}, {}, {}, "")},
      {"https://h:44a/", std::nullopt},
      {"https://[::g]/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://h/%zz", std::nullopt},
      {"https://h/%4", std::nullopt},
      {"https://h/a b", std::nullopt},
      {"1http://h/", std::nullopt},
      {"a:b/c:d", ref("a", {}, {}, {}, "b/c:d")},
      {"https://h/#a#b", std::nullopt},
      {"https://h\u00e9/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url_reference(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qv::browser_core
