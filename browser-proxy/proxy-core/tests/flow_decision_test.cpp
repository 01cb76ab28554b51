/*
 * Pins down the rules that decide what happens to a browser's connection, by passing plain values
 * to static functions and comparing the answers. Two small builders make the policy and the flow
 * that FlowDecision::decide takes. Later tests cover name and address matching, the retry rules
 * and the check of which app a flow comes from. For that check a recording verifier replaces the
 * real one, so the test can count its calls and read the requirement it was given. The larger
 * tests are tables whose rows do not depend on each other.
 */
#include "qv/browser_proxy_core/flow_decision.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::browser_proxy_core {
namespace {

using enum FlowAction;
using enum FlowProtocol;

// The exclusions and control hosts are the same for each caller, so two policies differ only in
// the four switches. The switches are plain bools in a fixed order: policy(true, true, true, true)
// is healthy, with the kill switch on, active and paused.
ProxyPolicy policy(bool healthy, bool kill_switch, bool active = true, bool paused = false) {
  ProxyPolicy p;
  p.active = active;
  p.paused = paused;
  p.healthy = healthy;
  p.killSwitch = kill_switch;
  p.exclusions = {"bank.example"};
  p.controlHosts = ProxyPolicy::defaultControlHosts();
  return p;
}

// Host and address both start out absent, so flow(udp, 443) carries neither. The browser flag
// comes last here but first in FlowFacts, which is filled by position; a change in the order of
// its fields must be followed here.
FlowFacts flow(FlowProtocol proto, std::int64_t port, std::optional<std::string> host = {},
               std::optional<std::string> ip = {}, bool protected_browser = true) {
  return FlowFacts{protected_browser, proto, std::move(host), std::move(ip), port};
}

// Where two rules could claim a flow, a row fixes which one wins. With the policy `open`, TCP 80
// is declined but 8080 is still dropped. An excluded host on 8080 is declined, so the exclusion is
// weighed before the port. Paused and inactive decline even with the kill switch on.
TEST(FlowDecision, DecideFollowsTheOrderOfItsRules) {
  // In the rows below, `healthy` relays TCP 80 and 443, `held` answers hold for TCP 80 and drop
  // for UDP 443, and `open` declines both.
  const auto healthy = policy(true, false);
  const auto held = policy(false, true);
  const auto open = policy(false, false);
  const struct {
    const char* name;
    FlowFacts facts;
    ProxyPolicy policy;
    FlowAction action;
  } cases[] = {
      {"tcp 443 healthy", flow(tcp, 443, "www.example.com"), healthy, relay},
      {"tcp 80 healthy", flow(tcp, 80, {}, "93.184.216.34"), healthy, relay},
      {"tcp 8080 healthy", flow(tcp, 8080, "www.example.com"), healthy, drop},
      {"tcp 53", flow(tcp, 53, "dns.example"), healthy, decline},
      {"udp 443 healthy", flow(udp, 443, {}, "93.184.216.34"), healthy, drop},
      {"udp without address", flow(udp, 443), healthy, drop},
      {"udp unparsable address", flow(udp, 443, {}, "not-an-ip"), healthy, drop},
      {"udp 53", flow(udp, 53, {}, "93.184.216.34"), healthy, decline},
      {"udp local", flow(udp, 443, {}, "192.168.1.1"), healthy, decline},
      {"udp host plays no part", flow(udp, 443, "localhost", "93.184.216.34"), healthy, drop},
      {"tcp 80 kill switch", flow(tcp, 80, "www.example.com"), held, hold},
      {"tcp 80 no kill switch", flow(tcp, 80, "www.example.com"), open, decline},
      {"udp kill switch", flow(udp, 443, {}, "93.184.216.34"), held, drop},
      {"udp no kill switch", flow(udp, 443, {}, "93.184.216.34"), open, decline},
      {"tcp 8080 unhealthy", flow(tcp, 8080), open, drop},
      {"tcp 8080 kill switch", flow(tcp, 8080), held, drop},
      {"paused", flow(tcp, 443, "www.example.com"), policy(true, true, true, true), decline},
      {"inactive", flow(tcp, 443, "www.example.com"), policy(true, true, false), decline},
      {"not safari", flow(tcp, 443, "www.example.com", {}, false), healthy, decline},
      {"10.1.2.3", flow(tcp, 443, {}, "10.1.2.3"), healthy, decline},
      {"172.31.0.1", flow(tcp, 443, {}, "172.31.0.1"), healthy, decline},
      {"100.64.0.1", flow(tcp, 443, {}, "100.64.0.1"), healthy, decline},
      {"169.254.1.1", flow(tcp, 443, {}, "169.254.1.1"), healthy, decline},
      {"100.128.0.1", flow(tcp, 443, {}, "100.128.0.1"), healthy, relay},
      {"172.32.0.1", flow(tcp, 443, {}, "172.32.0.1"), healthy, relay},
      {"LOCALHOST", flow(tcp, 443, "LocalHost"), healthy, decline},
      {".local", flow(tcp, 443, "printer.Local"), healthy, decline},
      {".localhost", flow(tcp, 443, "app.localhost"), healthy, decline},
      {"localhost. is not local", flow(tcp, 443, "localhost."), healthy, relay},
      {"local literal host", flow(tcp, 443, "127.0.0.1"), healthy, decline},
      {"control host", flow(tcp, 443, "www.quorvel.com"), healthy, decline},
      {"api host", flow(tcp, 443, "API.quorvel.com"), healthy, decline},
      {"exclusion", flow(tcp, 443, "bank.example"), healthy, decline},
      {"below exclusion", flow(tcp, 443, "login.bank.example."), healthy, decline},
      {"only the letters", flow(tcp, 443, "mybank.example"), healthy, relay},
      {"excluded host on 8080 stays declined", flow(tcp, 8080, "bank.example"), healthy, decline},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(FlowDecision::decide(c.facts, c.policy), c.action) << c.name;
}

// Once a name is known, afterSniff answers direct for a control host or a name at or below an
// exclusion, and relay for others.
TEST(FlowDecision, AfterSniffAndMatching) {
  auto p = policy(true, false);
  EXPECT_EQ(FlowDecision::afterSniff("quorvel.com", p), direct);
  EXPECT_EQ(FlowDecision::afterSniff("shop.bank.example", p), direct);
  EXPECT_EQ(FlowDecision::afterSniff("www.example.com", p), relay);
  // With the list emptied the same kind of name is relayed, which shows that the exclusion alone
  // made it direct; the control hosts stay in place.
  p.exclusions.clear();
  EXPECT_EQ(FlowDecision::afterSniff("bank.example", p), relay);

  // The capital in the second entry is deliberate. A host is matched whatever its case and with
  // its outer dots ignored, so "..BANK.Example.." matches the first entry, but "upper.example"
  // does not match the second. A longer name must continue at a dot, which is why "mybank.example"
  // fails.
  const std::vector<std::string> names{"bank.example", "Upper.example"};
  const struct {
    std::string host;
    bool matched;
  } cases[] = {
      {"bank.example", true},
      {"a.b.bank.example", true},
      {"..BANK.Example..", true},
      {"mybank.example", false},
      {"example", false},
      {"bank.example.org", false},
      {"upper.example", false},  // entries are compared as stored
      {"", false},
      {"...", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FlowDecision::matches(c.host, names), c.matched) << c.host;
  EXPECT_FALSE(FlowDecision::matches("bank.example", {}));
}

TEST(FlowDecision, LocalAddressesAndParsing) {
  const struct {
    std::string text;
    bool parses;
    bool local;
  } cases[] = {
      {"0.1.2.3", true, true},
      {"9.255.255.255", true, false},
      {"10.0.0.1", true, true},
      {"100.63.255.255", true, false},
      {"100.64.0.0", true, true},
      {"100.127.255.255", true, true},
      {"127.0.0.1", true, true},
      {"169.254.0.1", true, true},
      {"169.253.0.1", true, false},
      {"172.15.0.1", true, false},
      {"172.16.0.1", true, true},
      {"192.168.0.1", true, true},
      {"192.169.0.1", true, false},
      {"223.255.255.255", true, false},
      {"224.0.0.251", true, true},
      {"255.255.255.255", true, true},
      {"::", true, true},
      {"::1", true, true},
      {"::2", true, false},
      {"fc00::1", true, true},
      {"fdff::1", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fec0::1", true, false},
      {"ff02::fb", true, true},
      {"2001:db8::1", true, false},
      {"::ffff:10.0.0.1", true, true},
      {"::ffff:8.8.8.8", true, false},
      {"fe80::1%en0", true, true},
      {"[fe80::1%en0]", true, true},
      {"[2001:db8::1]", true, false},
      {"1.2.3", false, false},
      {"01.2.3.4", false, false},
      {"1.2.3.4 ", false, false},
      {"256.1.1.1", false, false},
      {"example.com", false, false},
      {"%", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPAddress::parse(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(FlowDecision::isLocalIP(c.text), c.local) << c.text;
  }
  // Brackets and zone play no part in equality. Two failed parses would compare equal as well, so
  // this relies on the rows above, which check that these texts do parse.
  EXPECT_EQ(IPAddress::parse("fe80::1%en0"), IPAddress::parse("[fe80::1%en0]"));
  EXPECT_EQ(IPAddress::parse("fe80::1%en0"), IPAddress::parse("fe80::1"));
  ASSERT_TRUE(IPAddress::parse("%fe80::1"));  // the zone piece is empty, so the rest is read
  // The inner parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*IPAddress::parse("10.0.0.1")->v4(), (IPAddress::V4{10, 0, 0, 1}));
  EXPECT_TRUE(FlowDecision::isLocalHost("[::1]"));
  EXPECT_FALSE(FlowDecision::isLocalHost("example.com"));
}

// Only a count of exactly 0 with the flag false earns a retry; 1 and -1 both fail. A relay is kept
// only when the earlier value exists, equals the new one and the flag is false.
TEST(RelayRecoveryRules, RetryOnceAndRebuildOnChange) {
  using enum RelayRecovery::Step;
  EXPECT_EQ(RelayRecovery::afterStreamFailure(0, false), retry);
  EXPECT_EQ(RelayRecovery::afterStreamFailure(0, true), fail);
  EXPECT_EQ(RelayRecovery::afterStreamFailure(1, false), fail);
  EXPECT_EQ(RelayRecovery::afterStreamFailure(-1, false), fail);
  EXPECT_TRUE(RelayRecovery::rebuildRelay(std::nullopt, "p", false));
  EXPECT_TRUE(RelayRecovery::rebuildRelay("p", "q", false));
  EXPECT_TRUE(RelayRecovery::rebuildRelay("p", "p", true));
  EXPECT_FALSE(RelayRecovery::rebuildRelay("p", "p", false));
}

// Gives the answer the test has set, and records how often it was asked and with which
// requirement.
class RecordingVerifier final : public CodeVerifier {
 public:
  bool answer = true;
  // Mutable because satisfies is const in the interface yet has to record its call.
  mutable int asked = 0;
  mutable std::string requirement;
  bool satisfies(std::span<const std::uint8_t>, std::string_view text) const override {
    ++asked;
    // Copied into a string, so the text can still be read after the caller's view has ended.
    requirement = text;
    return answer;
  }
};

TEST(BrowserAttributionRules, IdentifierThenTokenThenRequirement) {
  RecordingVerifier verifier;
  const std::vector<std::uint8_t> token(32, 7);
  EXPECT_TRUE(BrowserAttribution::isProtectedBrowser("com.apple.Safari"));
  EXPECT_TRUE(BrowserAttribution::isProtectedBrowser("COM.APPLE.SAFARITECHNOLOGYPREVIEW"));
  // Not accepted as a claimed identifier, although the requirement text below does name it.
  EXPECT_FALSE(BrowserAttribution::isProtectedBrowser("com.apple.WebKit.Networking"));
  EXPECT_FALSE(BrowserAttribution::verify(token, "org.mozilla.firefox", verifier));
  EXPECT_FALSE(BrowserAttribution::verify(std::nullopt, "com.apple.Safari", verifier));
  EXPECT_EQ(verifier.asked, 0);  // other apps and missing tokens cost no check
  EXPECT_TRUE(BrowserAttribution::verify(token, "com.apple.Safari", verifier));
  // The text lists all three identifiers even though the claim was Safari alone.
  EXPECT_EQ(verifier.requirement,
            "anchor apple and (identifier \"com.apple.Safari\" or identifier "
            "\"com.apple.SafariTechnologyPreview\" or identifier \"com.apple.WebKit.Networking\")");
  // With a matching identifier and a token present, the verifier's answer decides.
  verifier.answer = false;
  EXPECT_FALSE(BrowserAttribution::verify(token, "com.apple.Safari", verifier));
}

// Vectors compare element by element, so the order of the two hosts is checked too.
TEST(ProxyPolicyDefaults, WebsiteDomainThenApiHost) {
  EXPECT_EQ(ProxyPolicy::defaultControlHosts(),
            (std::vector<std::string>{"quorvel.com", "api.quorvel.com"}));
}

}  // namespace
}  // namespace qv::browser_proxy_core
