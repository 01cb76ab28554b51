/*
 * Tests the nftables script that interception_script builds from proxy rules and listener ports,
 * by searching its text. Traffic that an included rule covers is given a mark, and the marked
 * traffic is handed by tproxy to the listener for its protocol and IP family. Excluded rules and
 * some fixed exceptions return early instead. Rules whose fields do not parse must give no script
 * at all.
 */
#include "interception_rules.hpp"

#include <gmock/gmock.h>

namespace qv::netext::network {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every test built on this excludes port 53 in both families. The prefix length 0 matches any
// address, so the script names just the family and the port.
ProxyNetworkSettings settings(std::vector<NetworkRule> included) {
  ProxyNetworkSettings settings;
  settings.includedNetworkRules = std::move(included);
  // Protocol::Any comes out as the set { tcp, udp } in the expected rule, because a port match
  // needs one of these protocols.
  settings.excludedNetworkRules = {{HostEndpoint{"0.0.0.0", "53"}, 0, NetworkRule::Protocol::Any},
                                   {HostEndpoint{"::", "53"}, 0, NetworkRule::Protocol::Any}};
  return settings;
}

// The ports stand for TCP over IPv4, TCP over IPv6, UDP over IPv4 and UDP over IPv6, in that
// order. The last is left out here, so no tproxy rule for UDP over IPv6 may appear.
TEST(InterceptionRulesTest, MarksWhatTheRulesCoverAndHandsItToTheListeners) {
  const auto script = interception_script(
      InterceptionOptions{},
      settings({{HostEndpoint{"192.0.2.77", "0"}, 24, NetworkRule::Protocol::Tcp},
                {std::nullopt, 0, NetworkRule::Protocol::Udp}}),
      InterceptionPorts{4001, 4002, 4003, std::nullopt});
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_THAT(*script, HasSubstr("meta mark { 0x5156, 0x5157 } return"));
  EXPECT_THAT(*script, HasSubstr("fib daddr type local return"));
  EXPECT_THAT(*script, HasSubstr("meta l4proto { tcp, udp } meta nfproto ipv4 th dport 53 return"));
  EXPECT_THAT(*script, HasSubstr("meta l4proto { tcp, udp } meta nfproto ipv6 th dport 53 return"));
  // The host bits are cleared.
  EXPECT_THAT(*script, HasSubstr("meta l4proto tcp ip daddr 192.0.2.0/24 meta mark set 0x5158"));
  // A rule without a remote network covers every address, so nothing but the protocol is matched.
  EXPECT_THAT(*script, HasSubstr("meta l4proto udp meta mark set 0x5158"));
  EXPECT_THAT(*script, HasSubstr("meta l4proto tcp tproxy ip to 127.0.0.1:4001 accept"));
  EXPECT_THAT(*script, HasSubstr("meta l4proto tcp tproxy ip6 to [::1]:4002 accept"));
  EXPECT_THAT(*script, HasSubstr("meta l4proto udp tproxy ip to 127.0.0.1:4003 accept"));
  EXPECT_THAT(*script, Not(HasSubstr("udp tproxy ip6")));
  // Without a UDP listener, UDP stays on its way.
  const auto tcp_only = interception_script(
      InterceptionOptions{}, settings({{std::nullopt, 0, NetworkRule::Protocol::Any}}),
      InterceptionPorts{4001, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(tcp_only.has_value());
  // The included rule names any protocol, so the missing UDP mark follows from the ports alone.
  EXPECT_THAT(*tcp_only, Not(HasSubstr("l4proto udp meta mark set")));
}

TEST(InterceptionRulesTest, RulesThatDoNotParseAreRefused) {
  const InterceptionOptions options;
  for (const auto& rule : std::vector<NetworkRule>{
           {HostEndpoint{"192.0.2.1; flush ruleset", "0"}, 24, NetworkRule::Protocol::Tcp},
           {HostEndpoint{"192.0.2.1", "0"}, 33, NetworkRule::Protocol::Tcp},
           {HostEndpoint{"192.0.2.1", "80 accept"}, 32, NetworkRule::Protocol::Tcp},
           {HostEndpoint{"192.0.2.1", "70000"}, 32, NetworkRule::Protocol::Tcp}}) {
    // A TCP listener is given, so the refusal comes from the rule: text after the address, a
    // prefix above 32, text after the port, or a port above 65535.
    EXPECT_FALSE(interception_script(options, settings({rule}), {4001, {}, {}, {}}).has_value())
        << rule.remoteNetwork->hostname << " " << rule.remoteNetwork->port;
  }
}

}  // namespace
}  // namespace qv::netext::network
