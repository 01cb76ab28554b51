/*
 * Exercises the DNS cache at two levels: the text functions, which turn a map of host names and
 * address lists into JSON and back, and the DnsCache object that keeps that text in a file. The
 * file tests work in a temporary folder, put a good, broken or obstructed dns.json there, open a
 * cache on it and compare the lists it returns with the exact bytes on disk. Exact bytes matter
 * because they show whether the file was rewritten, not only whether it still means the same.
 */
#include "qv/vpn_core/dns_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>

#include "file_size_limit.hpp"
#include "resolver_test_support.hpp"

namespace qv::vpn_core {
namespace {

using testing::FileSizeLimit;
using testing::ips;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(DnsCacheText, IsOneCompactObjectOfStandardAddressTexts) {
  const KeptAddresses kept{{"api-host", ips({"192.0.2.10", "2001:0db8:0:0::1"})},
                           {"other", ips({"::ffff:192.0.2.1"})}};
  const std::string text = dns_cache_text(kept);
  // The long form 2001:0db8:0:0::1 is written as 2001:db8::1, while the IPv4-mapped address keeps
  // its ::ffff: prefix and dotted tail.
  EXPECT_EQ(text, R"({"api-host":["192.0.2.10","2001:db8::1"],"other":["::ffff:192.0.2.1"]})");
  EXPECT_EQ(parse_dns_cache(text), kept);
  EXPECT_EQ(dns_cache_text({}), "{}");
}

TEST(DnsCacheText, RefusesAnythingButHostNamesToAddressLists) {
  // One bad part refuses the whole text: a valid first address does not save a list that also
  // holds a host name, and a repeated host is refused instead of one list winning.
  const char* const broken[] = {
      "",
      "not json",
      "[]",
      R"("h")",
      R"({"h":"192.0.2.1"})",
      R"({"h":[1]})",
      R"({"h":[null]})",
      R"({"h":["192.0.2.1","api.quorvel.com"]})",
      R"({"h":["192.0.2"]})",
      R"({"h":[" 192.0.2.1"]})",
      R"({"h":["192.0.2.1"],"h":["192.0.2.2"]})",
      R"({"h":["192.0.2.1"]} trailing)",
  };
  for (const char* text : broken) EXPECT_EQ(parse_dns_cache(text), std::nullopt) << text;
}

TEST(DnsCacheText, DropsEmptyLists) {
  // An empty list is no error: "a" disappears and "b" is still read.
  EXPECT_EQ(parse_dns_cache(R"({"a":[],"b":["192.0.2.1"]})"),
            (KeptAddresses{{"b", ips({"192.0.2.1"})}}));
}

class DnsCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "dns.json"; }
  std::filesystem::path fresh_file() const { return dir.path() / "dns.json.new"; }
  TempDir dir;
};

TEST_F(DnsCacheTest, AMissingOrBrokenFileGivesAnEmptyCacheAndIsLeftAlone) {
  DnsCache missing(file());
  EXPECT_TRUE(missing.kept("h").empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Both lists are equal, yet the repeated host still makes the text unreadable.
  write_text(file(), R"({"h":["192.0.2.1"],"h":["192.0.2.1"]})");
  DnsCache broken(file());
  EXPECT_TRUE(broken.kept("h").empty());
  EXPECT_EQ(read_text(file()), R"({"h":["192.0.2.1"],"h":["192.0.2.1"]})");

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  DnsCache folder(file());
  EXPECT_TRUE(folder.kept("h").empty());
}

TEST_F(DnsCacheTest, KeepRewritesTheFileOnlyWhenTheListChanges) {
  // Pretty text the cache never writes itself shows whether the file was rewritten.
  const std::string seeded = "{\n  \"h\": [\"192.0.2.1\", \"192.0.2.2\"]\n}";
  write_text(file(), seeded);
  DnsCache cache(file());
  EXPECT_EQ(cache.kept("h"), ips({"192.0.2.1", "192.0.2.2"}));

  ASSERT_TRUE(cache.keep("h", ips({"192.0.2.1", "192.0.2.2"})));
  EXPECT_EQ(read_text(file()), seeded);
  // An empty list neither erases the kept one nor touches the file.
  ASSERT_TRUE(cache.keep("h", {}));
  EXPECT_EQ(read_text(file()), seeded);

  // Order counts as a change: the same two addresses swapped cause a rewrite, now in compact form.
  ASSERT_TRUE(cache.keep("h", ips({"192.0.2.2", "192.0.2.1"})));
  EXPECT_EQ(read_text(file()), R"({"h":["192.0.2.2","192.0.2.1"]})");
  // "g" was added last but is written before "h".
  ASSERT_TRUE(cache.keep("g", ips({"2001:db8::7"})));
  EXPECT_EQ(read_text(file()), R"({"g":["2001:db8::7"],"h":["192.0.2.2","192.0.2.1"]})");
  EXPECT_FALSE(std::filesystem::exists(fresh_file()));

  DnsCache reopened(file());
  EXPECT_EQ(reopened.kept("h"), ips({"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(reopened.kept("g"), ips({"2001:db8::7"}));
}

TEST_F(DnsCacheTest, AFailedWriteOrRenameGivesTheSystemsErrorAndKeepsTheListInMemory) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> obstruct;
    bool limit_writes;
    const char* error;
  };
  // The second case puts a folder with content where the file belongs, so that folder is the one
  // entry expected at the end.
  const Case cases[] = {
      {"the new file cannot be written", [](const auto&) {}, true, "File too large"},
      {"the rename cannot replace the file",
       [](const auto& file) { std::filesystem::create_directories(file / "inside"); }, false,
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    const auto file = own.path() / "dns.json";
    c.obstruct(file);
    DnsCache cache(file);
    Result<void, std::string> kept;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limit_writes) limit.emplace(4);
      kept = cache.keep("h", ips({"192.0.2.7"}));
    }
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), c.error);
    EXPECT_EQ(cache.kept("h"), ips({"192.0.2.7"}));
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(own.path()),
                            std::filesystem::directory_iterator()),
              c.limit_writes ? 0 : 1);
  }

  // The parent folder does not exist, and keep reports that instead of creating it.
  DnsCache nowhere(dir.path() / "missing" / "dns.json");
  auto kept = nowhere.keep("h", ips({"192.0.2.7"}));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "No such file or directory");
}

}  // namespace
}  // namespace qv::vpn_core
