/*
 * Table tests for the functions that turn a user's split-tunnel choice into rules. domain_of and
 * range_of each read one text, and rules builds on such readings by keeping the good entries and
 * dropping bad or repeated ones. refusal looks at the same choice but gives a message for the
 * first thing wrong with it. The tests use no files, network or shared state, so each table row
 * stands alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qv/vpn_core/split.hpp"

namespace qv::vpn_core::split {
namespace {

std::string texts(const std::vector<tunnel::IpPrefix>& prefixes) {
  std::string out;
  for (const auto& prefix : prefixes) out += prefix.to_string() + " ";
  return out;
}

// Writes a missing prefix as "none", so that the tables can hold plain texts for both outcomes.
std::string prefix_text(const std::optional<tunnel::IpPrefix>& prefix) {
  return prefix ? prefix->to_string() : "none";
}

TEST(SplitDomain, NormalisesOrRefuses) {
  const std::string label63(63, 'a');
  // Four labels of 63 and three dots make 255 characters, to be cut to the length a case needs.
  const std::string long_domain = label63 + "." + label63 + "." + label63 + "." + label63;
  const struct {
    std::string text;
    std::optional<std::string> domain;
  } cases[] = {
      {" \tHTTPS://WWW.Example.COM/path?x#y \n", "www.example.com"},
      {"*.example.org.", "example.org"},
      {"..example.org..", "example.org"},
      {"http://https://example.com", "example.com"},  // each scheme removed once, in order
      {"https://http://example.com", std::nullopt},
      {"example.com?q=1", "example.com"},
      {"example.com#top", "example.com"},
      {"my_host.example.com", "my_host.example.com"},
      {"a-b.example.com", "a-b.example.com"},
      {"*.*.example.com", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"-a.com", std::nullopt},
      {"a-.com", std::nullopt},
      {"a..com", std::nullopt},
      {"example.123", std::nullopt},
      {"123.example", "123.example"},
      {"example.com:8080", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"bücher.de", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {label63 + ".com", label63 + ".com"},
      {label63 + "a.com", std::nullopt},
      {long_domain.substr(0, 253), long_domain.substr(0, 253)},
      {long_domain.substr(0, 252) + "aa", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_of(c.text), c.domain) << c.text;
}

TEST(SplitRange, GivesTheNetworkOrNone) {
  // Bits past the prefix length are cleared: 77 is 01001101 in binary, and a /30 clears the last
  // two bits, which gives 76. An address without a length becomes a route to that one host. A
  // length of 0, which would take in the whole family, gives no range.
  const struct {
    const char* text;
    const char* range;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {" 192.168.1.77/30 ", "192.168.1.76/30"},
      {"172.16.5.4/12", "172.16.0.0/12"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"2001:db8:ab::1/33", "2001:db8::/33"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"0.0.0.0/0", "none"},
      {"::/0", "none"},
      {"10.0.0.0/33", "none"},
      {"10.0.0.0/8/8", "none"},
      {"example.com", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_text(range_of(c.text)), c.range) << c.text;
}

TEST(SplitHosts, AddTheWwwNameUnlessGiven) {
  EXPECT_EQ(hosts("www.example.com"), std::vector<std::string>{"www.example.com"});
  // The given name stays first and the www name follows it.
  EXPECT_EQ(hosts("example.com"), (std::vector<std::string>{"example.com", "www.example.com"}));
}

TEST(SplitCovers, SameFamilyEqualUnderTheMask) {
  const struct {
    const char* network;
    const char* address;
    bool covered;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.0/24", "10.1.2.255", true},
      {"10.1.2.0/24", "10.1.3.0", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    // The networks are read with from_str because range_of gives none for the /0 cases.
    const auto network = tunnel::IpPrefix::from_str(c.network);
    ASSERT_TRUE(network.has_value()) << c.network;
    EXPECT_EQ(covers(*network, asio::ip::make_address(c.address)), c.covered)
        << c.network << " " << c.address;
  }
}

TEST(SplitRules, KeepOrderWithoutRepeatsAndOnlyWhenEnabled) {
  ipc::SplitTunnel choice;
  choice.mode = ipc::SplitMode::Exclude;
  choice.apps = {"org.example.app"};
  choice.ip_ranges = {"10.9.9.9/8", "bad", "192.0.2.0/24", "10.1.1.1/8"};
  choice.domains = {"Example.com", "www.example.com", "not a domain", "example.com/x"};
  EXPECT_EQ(rules(choice), Rules{}) << "a choice that is not enabled gives empty rules";

  choice.enabled = true;
  const Rules made = rules(choice);
  EXPECT_EQ(texts(made.ranges), "10.0.0.0/8 192.0.2.0/24 ");
  EXPECT_EQ(made.domains, (std::vector<std::string>{"example.com", "www.example.com"}));
  // apps_bypass needs exclude mode and at least one app; the checks below take away one of the two
  // at a time.
  EXPECT_TRUE(made.apps_bypass);

  choice.mode = ipc::SplitMode::Include;
  EXPECT_FALSE(rules(choice).apps_bypass);
  choice.mode = ipc::SplitMode::Exclude;
  choice.apps.clear();
  EXPECT_FALSE(rules(choice).apps_bypass);
}

TEST(SplitRefusal, FirstRuleThatApplies) {
  const auto choice = [](bool enabled, ipc::SplitMode mode, std::vector<std::string> apps,
                         std::vector<std::string> ranges, std::vector<std::string> domains) {
    ipc::SplitTunnel made;
    made.enabled = enabled;
    made.mode = mode;
    made.apps = std::move(apps);
    made.ip_ranges = std::move(ranges);
    made.domains = std::move(domains);
    return made;
  };
  using enum ipc::SplitMode;
  // The order of the checks shows in the rows with several faults: the mode comes first, then
  // ranges, then domains, and apps in include mode last. The first three are refused even in a
  // choice that is not enabled, the last only in an enabled one. Messages quote the text as given,
  // spaces included. In the last row the text has 500 * 1024 = 512000 bytes, of which 256 are
  // quoted and 511744 reported as cut.
  const struct {
    ipc::SplitTunnel choice;
    std::optional<std::string> refusal;
  } cases[] = {
      {choice(false, MultiLocation, {}, {}, {}),
       "several locations at once are not available on Linux"},
      {choice(true, MultiLocation, {"a"}, {"bad"}, {}),
       "several locations at once are not available on Linux"},
      {choice(false, Include, {}, {"10.0.0.0/8", " 0.0.0.0/0 "}, {"localhost"}),
       "not an IP range:  0.0.0.0/0 "},
      {choice(false, Include, {}, {}, {"example.com", " Local Host "}),
       "not a domain:  Local Host "},
      {choice(true, Include, {"a"}, {"10.0.0.0/8"}, {"bad"}), "not a domain: bad"},
      {choice(true, Include, {"org.example.app"}, {}, {}),
       "on Linux, the apps chosen bypass the VPN (exclude mode only)"},
      {choice(false, Include, {"org.example.app"}, {}, {}), std::nullopt},
      {choice(true, Exclude, {"org.example.app"}, {"10.0.0.0/8"}, {"example.com"}), std::nullopt},
      {choice(true, Include, {}, {"10.0.0.0/8"}, {"example.com"}), std::nullopt},
      // Lists past their bounds are refused before anything in them is read.
      {choice(true, Include, {}, std::vector<std::string>(20000, "bad"), {}),
       "too many IP ranges (20000; at most 1024)"},
      {choice(true, Include, {}, std::vector<std::string>(kMaxRanges, "10.0.0.0/8"), {}),
       std::nullopt},
      {choice(true, Include, {}, {}, std::vector<std::string>(kMaxDomains + 1, "example.com")),
       "too many domains (257; at most 256)"},
      {choice(true, Exclude, std::vector<std::string>(kMaxApps + 1, "a"), {}, {}),
       "too many apps (257; at most 256)"},
      {choice(true, Exclude, {std::string(kMaxNameBytes + 1, 'a')}, {}, {}),
       "an app or location name is too long (4097 bytes; at most 4096)"},
      {choice(true, Exclude, {std::string(kMaxNameBytes, 'a')}, {}, {}), std::nullopt},
      // A refused text is quoted only in part.
      {choice(true, Include, {}, {std::string(500 * 1024, 'x')}, {}),
       "not an IP range: " + std::string(kMaxQuotedText, 'x') + "\u2026 [511744 bytes cut]"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refusal(cases[i].choice), cases[i].refusal) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::vpn_core::split
