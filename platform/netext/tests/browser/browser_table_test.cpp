/*
 * Tests the nftables scripts that browser_table_script and remove_table_script return as text;
 * nothing is loaded into a kernel. A script is built for a table name, a group id, a set of rules,
 * listener ports and resolver addresses, then searched for fragments that must or must not appear.
 * Because nftables runs the rules of a chain from top to bottom, two tests compare the positions
 * of fragments instead of their mere presence. The last test covers arguments that must give an
 * error instead of a script.
 */
#include "browser_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::netext::browser {
namespace {

std::vector<asio::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

// One call of browser_table_script and the fragments to look for. The strings in present and
// absent match anywhere in the script, so a short one such as "udp" in absent forbids the word in
// every rule and chain.
struct ScriptCase {
  const char* name;
  BrowserRules rules;
  ListenerPorts ports;
  std::vector<asio::ip::address> resolvers;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(BrowserTableScript, HoldsTheRulesAskedFor) {
  // The set is left open after its first entries, so this pins the rule and the start of its list;
  // EveryLocalBlockComesBeforeTheRedirect looks for further blocks.
  const std::string local_tcp = "meta skgid 4242 meta l4proto tcp ip daddr { 0.0.0.0/8, 10.0.0.0/8";
  // ::/127 leaves one bit free and so covers both :: and ::1.
  const std::string local6_tcp = "meta skgid 4242 meta l4proto tcp ip6 daddr { ::/127, fc00::/7";
  // Expected when TCP is redirected but there is no IPv6 listener port: IPv6 connections are reset
  // instead of leaving directly. With both ports given, the same text must be absent.
  const std::string ipv6_refused =
      "meta skgid 4242 meta nfproto ipv6 meta l4proto tcp reject with tcp reset";
  const auto both = addresses({"192.0.2.53", "2001:db8::53"});
  const std::vector<ScriptCase> cases = {
      {"nothing",
       {},
       {8001, 8002},
       both,
       {"chain browser_nat_out", "chain browser_filter_out"},
       {"skgid"}},
      {"redirect, both loopbacks",
       {.redirect_tcp = true, .reject_udp = false},
       {8001, 8002},
       both,
       {local_tcp, local6_tcp, "meta skgid 4242 tcp dport 53 return",
        "meta skgid 4242 tcp dport 53 ip daddr { 192.0.2.53 } return",
        "meta skgid 4242 tcp dport 53 ip6 daddr { 2001:db8::53 } return",
        "meta skgid 4242 tcp dport 53 reject with tcp reset",
        "meta skgid 4242 meta nfproto ipv4 meta l4proto tcp redirect to :8001",
        "meta skgid 4242 meta nfproto ipv6 meta l4proto tcp redirect to :8002"},
       {"udp", ipv6_refused}},
      {"redirect without ::1",
       {.redirect_tcp = true, .reject_udp = false},
       {8001, std::nullopt},
       both,
       {"redirect to :8001", ipv6_refused},
       {"nfproto ipv6 meta l4proto tcp redirect"}},
      {"reject udp",
       {.redirect_tcp = false, .reject_udp = true},
       {8001, 8002},
       addresses({"192.0.2.53", "192.0.2.54"}),
       {"meta skgid 4242 meta l4proto udp ip daddr { 0.0.0.0/8",
        "meta skgid 4242 udp dport 53 ip daddr { 192.0.2.53, 192.0.2.54 } return",
        "meta skgid 4242 meta l4proto udp reject"},
       {"redirect", "tcp", "ip6 daddr { 2001", "udp dport 53 return"}},
      {"no resolvers",
       {.redirect_tcp = true, .reject_udp = true},
       {8001, 8002},
       {},
       {"meta skgid 4242 tcp dport 53 reject with tcp reset",
        "meta skgid 4242 meta l4proto udp reject"},
       {"dport 53 ip", "udp dport 53 return"}},
  };
  // The trace names the case in a failure. A script that is refused ends the whole test, because
  // the searches below need its text.
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto script =
        browser_table_script("quorvel_browser", 4242, item.rules, item.ports, item.resolvers);
    ASSERT_TRUE(script) << script.error();
    // Adding a table that exists changes nothing, and flushing one that does not exist is an
    // error, so the add has to come first for the script to load on a first run as well as over
    // older rules.
    EXPECT_TRUE(
        script->starts_with("add table inet quorvel_browser\n"
                            "flush table inet quorvel_browser\n"));
    for (const auto& text : item.present) EXPECT_NE(script->find(text), std::string::npos) << text;
    for (const auto& text : item.absent) EXPECT_EQ(script->find(text), std::string::npos) << text;
  }
}

// A refusal placed before the way out of a resolver or a local block would cut it off.
TEST(BrowserTableScript, TheWaysOutComeBeforeTheRefusals) {
  // Both rules are on and the second port is missing, so that one script holds all three refusals:
  // TCP port 53, the rest of IPv6 TCP, and UDP.
  auto script = browser_table_script("t", 7, {.redirect_tcp = true, .reject_udp = true},
                                     {1, std::nullopt}, addresses({"192.0.2.53"}));
  ASSERT_TRUE(script) << script.error();
  // Cuts off everything before the filter chain, since the same local block text may stand in the
  // nat chain too and find would return that earlier match.
  const auto filter = script->substr(script->find("chain browser_filter_out"));
  const auto tcp_refused = filter.find("meta skgid 7 tcp dport 53 reject");
  const auto ipv6_refused = filter.find("meta nfproto ipv6 meta l4proto tcp reject");
  const auto udp_refused = filter.find("meta skgid 7 meta l4proto udp reject");
  ASSERT_NE(udp_refused, std::string::npos) << filter;
  for (const char* way_out :
       {"meta l4proto tcp ip daddr { 0.0.0.0/8", "meta l4proto tcp ip6 daddr { ::/127",
        "tcp dport 53 ip daddr { 192.0.2.53 } return"}) {
    // A way out that is missing fails here as well: find then returns npos, the largest value,
    // which is less than nothing.
    EXPECT_LT(filter.find(way_out), tcp_refused) << way_out;
    EXPECT_LT(filter.find(way_out), ipv6_refused) << way_out;
  }
  for (const char* way_out :
       {"meta l4proto udp ip daddr { 0.0.0.0/8", "udp dport 53 ip daddr { 192.0.2.53 } return"}) {
    EXPECT_LT(filter.find(way_out), udp_refused) << way_out;
  }
}

TEST(BrowserTableScript, EveryLocalBlockComesBeforeTheRedirect) {
  auto script =
      browser_table_script("t", 7, {.redirect_tcp = true, .reject_udp = true}, {1, 2}, {});
  ASSERT_TRUE(script) << script.error();
  // This is the first redirect in the script, so a block found before it precedes the IPv4 and the
  // IPv6 redirect alike.
  const auto redirect = script->find("redirect");
  for (const char* block : {"100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                            "192.168.0.0/16", "224.0.0.0/3", "fe80::/10", "ff00::/8"}) {
    EXPECT_LT(script->find(block), redirect) << block;
  }
}

TEST(BrowserTableScript, RefusesWhatItCannotWriteSafely) {
  struct Refused {
    std::string table;
    gid_t group;
    ListenerPorts ports;
  };
  // Each row has one bad argument and is otherwise valid: a name with a space, with a second
  // command, empty, starting with a digit or 65 characters long, then group 0, then port 0 for
  // either listener.
  const std::vector<Refused> cases = {
      {"quorvel browser", 7, {1, 2}},
      {"x; flush ruleset", 7, {1, 2}},
      {"", 7, {1, 2}},
      {"9table", 7, {1, 2}},
      {std::string(65, 'a'), 7, {1, 2}},
      {"quorvel_browser", 0, {1, 2}},
      {"quorvel_browser", 7, {0, 2}},
      {"quorvel_browser", 7, {1, std::uint16_t{0}}},
  };
  for (const auto& item : cases) {
    // No rules are asked for, yet the group and the ports are still checked. The "nothing" case
    // above shows that an empty rule set alone is accepted.
    EXPECT_FALSE(browser_table_script(item.table, item.group, {}, item.ports, {})) << item.table;
  }
  EXPECT_TRUE(is_table_name("quorvel_browser_2"));
  // The add makes the delete succeed even when the table is not there, so removal can be repeated.
  EXPECT_EQ(remove_table_script("t"), "add table inet t\ndelete table inet t\n");
}

}  // namespace
}  // namespace qv::netext::browser
