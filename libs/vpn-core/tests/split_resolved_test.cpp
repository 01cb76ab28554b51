/*
 * Tests the dated routes that the split domains' addresses turn into: how they are formed,
 * refreshed, aged out and capped, and how the record is written as JSON and kept on disk. Most
 * tests pass made-up times to update and then look at the routes map or at routes_for, so no test
 * waits for a clock. The file tests save and load the record in a folder of their own, which is
 * made before each test and removed after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/split.hpp"

namespace qv::vpn_core::split {
namespace {

// In seconds, as the one-hour limit of 3600 below shows; the tests add to it to age routes.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::vector<std::string> kDomains{"example.com"};

// make_address throws on a text it cannot parse, so a mistyped address fails the test rather than
// going missing.
std::vector<asio::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

// Keeps the order given and puts a space after each route, the last one too, so expected texts end
// with a space.
std::string route_texts(const std::vector<tunnel::IpPrefix>& prefixes) {
  std::string out;
  for (const auto& prefix : prefixes) out += prefix.to_string() + " ";
  return out;
}

// The IPv4 address 10.a.b.1, one per /24.
asio::ip::address numbered(unsigned n) {
  return asio::ip::address_v4(0x0A000001u | (n << 8));
}

TEST(SplitResolved, AddressesBecomeSlash24AndHostRoutes) {
  Resolved resolved;
  // Four addresses give three routes, as the two IPv4 ones share a /24. The scope of fe80::1%1 is
  // lost in the route's text.
  EXPECT_TRUE(resolved.update(
      kDomains, addresses({"93.184.215.14", "93.184.215.99", "2001:db8::7", "fe80::1%1"}), kNow));
  EXPECT_EQ(route_texts(resolved.routes_for(kDomains)),
            "2001:db8::7/128 93.184.215.0/24 fe80::1/128 ");
  EXPECT_EQ(resolved.routes.at("93.184.215.0/24"), kNow);
}

TEST(SplitResolved, UpdateReportsOnlyChangesOfTheRoutes) {
  Resolved resolved;
  EXPECT_TRUE(resolved.update(kDomains, {}, kNow)) << "a new domain list always changes";
  EXPECT_TRUE(resolved.update(kDomains, addresses({"192.0.2.1"}), kNow));
  EXPECT_FALSE(resolved.update(kDomains, addresses({"192.0.2.200"}), kNow + 10))
      << "the same route seen again";
  EXPECT_EQ(resolved.routes.at("192.0.2.0/24"), kNow + 10);

  // Another domain list starts afresh; the old list has no routes any more.
  const std::vector<std::string> other{"example.org"};
  EXPECT_TRUE(resolved.update(other, addresses({"198.51.100.1"}), kNow + 20));
  EXPECT_EQ(resolved.domains, other);
  EXPECT_EQ(route_texts(resolved.routes_for(other)), "198.51.100.0/24 ");
  EXPECT_TRUE(resolved.routes_for(kDomains).empty());
}

TEST(SplitResolved, RoutesOlderThanAnHourGoAtTheNextUpdate) {
  Resolved resolved;
  resolved.update(kDomains, addresses({"192.0.2.1"}), kNow);
  // Only an age above 3600 seconds drops a route, so the one made at kNow goes at kNow + 3601.
  EXPECT_FALSE(resolved.update(kDomains, {}, kNow + 3600)) << "exactly an hour old is kept";
  EXPECT_TRUE(resolved.update(kDomains, {}, kNow + 3601));
  EXPECT_TRUE(resolved.routes.empty());

  // A clock near 1970 keeps everything it has.
  Resolved early;
  // At time 100, an unsigned cut-off of 100 - 3600 would wrap to a huge number and drop the route;
  // its real age is 100 seconds.
  early.update(kDomains, addresses({"192.0.2.1"}), 0);
  EXPECT_FALSE(early.update(kDomains, {}, 100));
}

TEST(SplitResolved, KeepsThe200SeenLast) {
  Resolved resolved;
  // One new /24 a second for 250 seconds: the cap of 200 leaves those of i = 50 to 249, and none
  // is old enough to lapse by age.
  for (unsigned i = 0; i < 250; ++i) resolved.update(kDomains, {numbered(i)}, kNow + i);
  ASSERT_EQ(resolved.routes.size(), kMaxDomainRoutes);
  EXPECT_FALSE(resolved.routes.contains("10.0.49.0/24"));
  EXPECT_EQ(resolved.routes.at("10.0.50.0/24"), kNow + 50);
  EXPECT_EQ(resolved.routes_for(kDomains).size(), kMaxDomainRoutes);
}

TEST(SplitResolved, TiesAreBrokenByTextAndTheResultIsInTextOrder) {
  Resolved resolved{.domains = kDomains, .routes = {}};
  // The map is filled by hand to hold what update would not leave in it: more routes than the cap,
  // and a text that is no route.
  for (unsigned i = 0; i < 201; ++i) resolved.routes.emplace(numbered(i).to_string() + "/24", kNow);
  resolved.routes["9.9.9.0/24"] = kNow + 1;
  resolved.routes["not a route"] = kNow + 2;
  const auto routes = resolved.routes_for(kDomains);
  ASSERT_EQ(routes.size(), kMaxDomainRoutes);
  // The newest route first in time, then the 199 smallest texts of the tie.
  EXPECT_EQ(routes.front().to_string(), "10.0.0.1/24");
  EXPECT_EQ(routes[198].to_string(), "10.0.97.1/24");  // 10.0.98.1 and 10.0.99.1 sort last
  EXPECT_EQ(routes.back().to_string(), "9.9.9.0/24");
  // The list asked for must equal the stored one; one that merely contains it gets nothing.
  EXPECT_TRUE(resolved.routes_for({"example.com", "example.org"}).empty());
  EXPECT_TRUE(resolved.routes_for({}).empty());

  // An update drops what routes_for leaves out, unreadable texts among them.
  resolved.update(kDomains, {}, kNow + 2);
  EXPECT_EQ(resolved.routes.size(), kMaxDomainRoutes);
  EXPECT_FALSE(resolved.routes.contains("not a route"));
}

TEST(SplitResolved, CompactFormAndReading) {
  Resolved resolved;
  resolved.update({"example.com", "www.example.org"}, addresses({"2001:db8::1", "10.1.2.3"}), kNow);
  const std::string text = R"({"domains":["example.com","www.example.org"],)"
                           R"("routes":{"10.1.2.0/24":1700000000,"2001:db8::1/128":1700000000}})";
  // Routes are written in the order of their texts, not in the order the addresses came in.
  EXPECT_EQ(to_json(resolved), text);
  EXPECT_EQ(to_json(Resolved{}), R"({"domains":[],"routes":{}})");
  auto read = parse_resolved(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, resolved);

  // Absent keys and unknown ones are accepted. A repeated key is refused at the top level and
  // inside routes, and so are a time that is negative or has a fraction, a value of the wrong type
  // and an empty text.
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {"{}", true},
      {R"({"routes":{"10.0.0.0/24":5},"other":[1,{"x":null}]})", true},
      {R"({"domains":["a.com"]})", true},
      {R"({"domains":[],"domains":[]})", false},
      {R"({"routes":{},"routes":{}})", false},
      {R"({"routes":{"10.0.0.0/24":1,"10.0.0.0/24":2}})", false},
      {R"({"routes":{"10.0.0.0/24":-1}})", false},
      {R"({"routes":{"10.0.0.0/24":1.5}})", false},
      {R"({"routes":[]})", false},
      {R"({"domains":[1]})", false},
      {R"({"domains":null})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolved(c.text).has_value(), c.reads) << c.text;
}

class SplitFileTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep test processes that run side by side out of each
  // other's folders.
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("qv-split-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder;
};

TEST_F(SplitFileTest, SaveWritesTheCompactFormAndLoadReadsIt) {
  const auto path = folder / "split.json";
  Resolved resolved;
  resolved.update(kDomains, addresses({"192.0.2.1"}), kNow);
  {
    // The unnamed stream closes at the end of the statement, so the spaces are in the file before
    // save runs.
    std::ofstream(path) << std::string(500, ' ');  // a longer file is replaced whole
  }
  resolved.save(path);
  EXPECT_EQ(read(path), to_json(resolved));
  EXPECT_EQ(load_resolved(path), resolved);

  // A file with a repeated key, a missing file and a folder all load as an empty record instead of
  // an error.
  std::ofstream(path) << R"({"domains":["a.com"],"domains":[]})";
  EXPECT_EQ(load_resolved(path), Resolved{});
  EXPECT_EQ(load_resolved(folder / "missing.json"), Resolved{});
  EXPECT_EQ(load_resolved(folder), Resolved{});
}

TEST_F(SplitFileTest, SaveReplacesTheFileSoNoReaderSeesItHalfWritten) {
  const auto path = folder / "split.json";
  const std::string old_text = R"({"domains":[],"routes":{}})";
  std::ofstream(path) << old_text;
  // The open stream stays tied to the old file. Had save rewritten that file in place, the stream
  // would read the new text.
  std::ifstream reader(path);  // opened before the save, as by a process that was killed
  Resolved resolved;
  resolved.update(kDomains, addresses({"192.0.2.1"}), kNow);
  resolved.save(path);
  std::stringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), old_text);
  EXPECT_EQ(read(path), to_json(resolved));
  EXPECT_FALSE(std::filesystem::exists(folder / "split.json.tmp"));
}

TEST_F(SplitFileTest, AFailedSaveIsLoggedAndChangesNothing) {
  base::log::Capture logs;
  Resolved resolved;
  resolved.update(kDomains, addresses({"192.0.2.1"}), kNow);
  const Resolved before = resolved;
  // save does not create missing parent folders, so this fails, and the log is where the failure
  // shows.
  resolved.save(folder / "missing" / "split.json");
  EXPECT_EQ(resolved, before);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::warn);
  EXPECT_EQ(records[0].message, "keeping the split domains' addresses: No such file or directory");
}

}  // namespace
}  // namespace qv::vpn_core::split
