/*
 * Checks how JSON text becomes split-tunnel rules, and how those rules then decide on addresses,
 * host names and the apps behind flows. Parsing is compared field by field, while matching runs
 * through tables of inputs and expected verdicts. The app cases first register processes with a
 * fake code verifier and then present flows carrying an audit token, so a verdict depends on both
 * the flow's identifier and the process found under its token. The closing cases cover the verdict
 * cache, which copies of one rule set share and which has a size limit.
 */
#include "qv/tunnel_extension/split_rules.hpp"

#include <gtest/gtest.h>

#include "fake_code_verifier.hpp"

namespace qv::tunnel_extension {
namespace {

using netext::AuditToken;
using netext::FlowMetaData;
using netext::testing::FakeCodeVerifier;

// The digest given to a registered process unless a test passes another. The pinned app's
// requirement is built from the same constant, so the two agree by default.
const std::string kDigest(64, 'c');

TEST(CidrContainsTest, ComparesThePrefixBitsOfTheSameFamily) {
  struct Case {
    std::string range;
    std::string address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/23", "192.168.0.7", true},
      {"192.168.1.0/23", "192.168.2.7", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"fd00::/8", "fdff::1", true},
      {"fd00::/9", "fd80::1", false},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/8", "10.0.0.1.5", false},
      {"10.0.0.0/8", "host.example", false},
  };
  for (const auto& c : cases) {
    const auto range = Cidr::from(c.range);
    ASSERT_TRUE(range.has_value()) << c.range;
    EXPECT_EQ(range->contains(c.address), c.contained) << c.range << " " << c.address;
  }
}

TEST(SplitRulesTest, ReadsDomainsAndRangesAndDropsWhatDoesNotParse) {
  const auto rules = SplitRules::fromJson(R"({
    "domains": ["WWW.Example.COM", "www", "Sub.Test.org"],
    "ranges": [" 10.1.0.0/16\t", "10.2.0.0/16\n", "10.3.0.0/33", "fd00::/8"],
    "other": 5})");
  EXPECT_EQ(rules.domains, (std::vector<std::string>{"example.com", "www", "sub.test.org"}));
  // Blanks and tabs around a range are trimmed, but a newline is not, so the second entry is
  // dropped. The third goes because an IPv4 prefix ends at 32. A bad range costs only itself, and
  // the good ones keep their order.
  EXPECT_EQ(rules.ranges, (std::vector<Cidr>{{"10.1.0.0", 16, false}, {"fd00::", 8, true}}));
}

TEST(SplitRulesTest, TextsThatAreNotRulesGiveEmptyRules) {
  // A wrong type inside "apps" voids the whole text, not just that entry: the rows with a valid
  // domain or range beside the faulty app must come out empty too.
  for (const char* text : {"", "not json", "[]", R"({"domains": "a.com"})",
                           R"({"domains": ["a.com"], "apps": [{"team": null}]})",
                           R"({"ranges": ["10.0.0.0/8"], "apps": [{"id": 5}]})",
                           R"({"apps": [{"id": "/bin/a", "team": 7}]})"}) {
    EXPECT_TRUE(SplitRules::fromJson(text).empty()) << text;
  }
  EXPECT_TRUE(SplitRules::fromJson(std::nullopt).empty());
}

TEST(SplitRulesTest, AppsWithoutIdOrWithARequirementThatDoesNotCompileAreLeftOut) {
  const auto rules = SplitRules::fromJson(R"({"apps": [
      {"id": ""},
      {"id": "/bin/a", "designated_requirement": "anchor apple"},
      {"id": "/bin/b", "designated_requirement": "path \"/bin/b\"", "team": "coreutils"},
      {"id": "/bin/c", "designated_requirement": null, "team": null},
      {"id": "/bin/c", "team": "later"}]})");
  // Two of the five entries are left: the empty id and "/bin/a" with its rejected requirement are
  // dropped, and both "/bin/c" entries share one key.
  ASSERT_EQ(rules.apps.size(), 2u);
  EXPECT_TRUE(rules.apps.at("/bin/b").requirement.has_value());
  EXPECT_EQ(rules.apps.at("/bin/b").team, "coreutils");
  // A null requirement or team counts as absent rather than as a wrong type. Of two entries with
  // the same id, the later one's team is kept.
  EXPECT_EQ(rules.apps.at("/bin/c").team, "later");
}

TEST(SplitRulesTest, DomainsMatchThemselvesAndNamesBelowThem) {
  const auto rules = SplitRules::fromJson(R"({"domains": ["www.Example.com"]})");
  struct Case {
    std::string host;
    bool matched;
  };
  for (const auto& c : std::vector<Case>{{"example.com", true},
                                         {"EXAMPLE.com.", true},
                                         {".example.com", true},
                                         {"www.example.com", true},
                                         {"a.b.example.com", true},
                                         {"badexample.com", false},
                                         {"example.com.evil", false},
                                         {"", false}}) {
    EXPECT_EQ(rules.matchesDomain(c.host), c.matched) << c.host;
  }
  EXPECT_TRUE(SplitRules::fromJson(R"({"ranges": ["10.0.0.0/8"]})").matchesAddress("10.9.9.9"));
}

// Apps verified through the fake verifier.
class SplitRulesAppTest : public ::testing::Test {
 protected:
  // Derives the token's second number from the pid exactly as process() does, so flow(x, 1) and
  // process(1, ...) both mean token {1, 1001}. If the two formulas drift apart, the verifier finds
  // no process.
  FlowMetaData flow(std::string identifier, pid_t pid) const {
    return FlowMetaData{std::move(identifier), AuditToken{pid, 1000u + static_cast<unsigned>(pid)}};
  }
  void process(pid_t pid, std::string executable, bool valid = true,
               std::optional<std::string> team = std::nullopt, std::string digest = kDigest) {
    verifier_.add({AuditToken{pid, 1000u + static_cast<unsigned>(pid)}, std::move(executable),
                   std::move(digest), valid, std::move(team)});
  }

  FakeCodeVerifier verifier_;
};

TEST_F(SplitRulesAppTest, EachWayOfVerifyingAnApp) {
  // The raw string is interrupted to splice kDigest between the escaped quotes, so the requirement
  // names the digest that process() gives by default.
  const auto rules = SplitRules::fromJson(R"({"apps": [
      {"id": "/opt/plain/app"},
      {"id": "/opt/pinned/app", "designated_requirement": "sha256 \")" +
                                          kDigest + R"(\""},
      {"id": "/opt/teamed/app", "team": "teamed-pkg"},
      {"id": "com.example", "team": "ABCDE12345"}]})");
  process(1, "/opt/plain/app");
  process(2, "/opt/plain/app", /*valid=*/false);
  process(3, "/opt/pinned/app");
  // Same path and still valid, so only the digest in the requirement can turn this process down.
  process(4, "/opt/pinned/app", true, std::nullopt, std::string(64, 'd'));
  process(5, "/opt/teamed/app", true, "teamed-pkg");
  process(6, "/opt/teamed/app", true, "other-pkg");
  // No rule names the helper's path. It can match only through the rule for "/opt/teamed/app" and
  // that rule's team.
  process(7, "/opt/teamed/app.helper", true, "teamed-pkg");
  process(8, "/opt/teamed/app.helper", true, "other-pkg");
  // Registered without the team prefix, while the flow names it "ABCDE12345.com.example". The
  // prefix has to be split off before the rule "com.example" is found.
  process(9, "com.example", true, "ABCDE12345");
  struct Case {
    FlowMetaData metaData;
    bool matched;
  };
  const std::vector<Case> cases = {
      {flow("/opt/plain/app", 1), true},
      {flow("/opt/plain/app", 2), false},          // fails the check without requirement
      {flow("/opt/pinned/app", 3), true},          // the requirement's digest
      {flow("/opt/pinned/app", 4), false},         // another digest
      {flow("/opt/teamed/app", 5), true},          // signature and team
      {flow("/opt/teamed/app", 6), false},         // another team
      {flow("/opt/teamed/app.helper", 7), true},   // a component of the same team
      {flow("/opt/teamed/app.helper", 8), false},  // a component of another team
      {flow("ABCDE12345.com.example", 9), true},   // team prefix dropped
      {flow("ABCDE1234.com.example", 9), false},   // nine characters are no team
      {flow("/opt/other/app", 1), false},
      {flow("", 1), false},
      {FlowMetaData{"/opt/plain/app", std::nullopt}, false},  // no token
      {flow("/opt/plain/app", 42), false},                    // the process is gone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules.matches(c.metaData, verifier_), c.matched)
        << c.metaData.sourceAppSigningIdentifier << " pid "
        << (c.metaData.sourceAppAuditToken ? c.metaData.sourceAppAuditToken->pid : 0);
  }
}

TEST_F(SplitRulesAppTest, VerdictsAreCachedPerTokenAndSharedByCopies) {
  const auto rules = SplitRules::fromJson(R"({"apps": [{"id": "/opt/plain/app"}]})");
  process(1, "/opt/plain/app");
  // Copied before the first match, so a verdict visible through the copy proves a shared cache and
  // not a cache duplicated with its contents.
  const SplitRules copy = rules;
  EXPECT_TRUE(rules.matches(flow("/opt/plain/app", 1), verifier_));
  // With the process gone a fresh check would fail, so the copy's true verdict can come only from
  // the cache, and the lookup count stays at 1.
  verifier_.remove(AuditToken{1, 1001});
  EXPECT_TRUE(copy.matches(flow("/opt/plain/app", 1), verifier_));
  EXPECT_EQ(verifier_.lookups(), 1);
  // A false verdict is kept too.
  EXPECT_FALSE(rules.matches(flow("/opt/plain/app", 2), verifier_));
  // Pid 2 was never registered. The first question costs the second lookup, and this repeat must
  // not cost a third.
  EXPECT_FALSE(rules.matches(flow("/opt/plain/app", 2), verifier_));
  EXPECT_EQ(verifier_.lookups(), 2);
  // Parsing the same text again gives rules with an empty cache of their own; only copies share
  // verdicts.
  EXPECT_TRUE(SplitRules::fromJson(R"({"apps": [{"id": "/opt/plain/app"}]})").checked->size() ==
              0u);
}

TEST(SplitRulesCheckedTest, TheStoreAfterMoreThan512VerdictsEmptiesTheCacheFirst) {
  SplitRules::Checked checked;
  // The counter is split into two bytes, low byte first, because one byte would repeat after 256
  // keys. The last key, for 512, is {0, 2}, so all 513 are distinct.
  for (std::uint32_t i = 0; i < 513; ++i) {
    checked.set({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}, true);
  }
  EXPECT_EQ(checked.size(), 513u);
  // Three bytes can't equal any two-byte key, so this is a new entry. The cache now holds more
  // than 512 and is emptied before the store, leaving one. The 513th store found exactly 512 and
  // so cleared nothing.
  checked.set({0xff, 0xff, 0xff}, false);
  EXPECT_EQ(checked.size(), 1u);
  // A stored false must stay distinct from "not known", which is nullopt. The key {0, 0} was the
  // first one stored and is gone with the rest.
  EXPECT_EQ(checked.lookup({0xff, 0xff, 0xff}), false);
  EXPECT_EQ(checked.lookup({0, 0}), std::nullopt);
}

}  // namespace
}  // namespace qv::tunnel_extension
