/*
 * Drives a Resolver with scripted lookups and checks its answers, its JSON file and its log lines.
 * Each lookup runs as a spawned task; the resolve waits for it without limit when nothing is
 * remembered for the host, and up to the time-out otherwise. A good answer goes to memory and
 * file, while a failed or late one makes the remembered addresses the answer. A lookup can outlive
 * its resolve, so the tests join the spawned threads before they check what a late answer changed.
 */
#include "qv/vpn_core/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "qv/vpn_core/dns_cache.hpp"
#include "resolver_test_support.hpp"

namespace qv::vpn_core {
namespace {

using namespace std::chrono_literals;
using testing::at_port_zero;
using testing::FakeLookup;
using testing::ips;
using testing::LogLine;
using testing::LogRecorder;
using testing::OwnedThreads;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Long enough that a fallback under this time-out can come from a failed lookup only, not from a
// slow one.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

const LogLine kFailedFallback{ResolverLogLevel::Info,
                              "looking h up failed: the addresses that last worked"};

// Gives each test its own folder, lookup and log. The resolver's callbacks point into these
// members, so no lookup thread may still run when they are destroyed.
class ResolverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Releasing comes first: a lookup still held would never return, and the join would hang.
    fake.release_all();
    threads.join_all();
  }

  // Several resolvers made in one test share the same file, which is how a restart is played.
  Resolver make(std::chrono::milliseconds timeout = kForever) {
    return Resolver(file(),
                    ResolverOptions{fake.function(), timeout, threads.spawner(), logs.sink()});
  }

  std::filesystem::path file() const { return dir.path() / "dns.json"; }
  std::filesystem::path fresh_file() const { return dir.path() / "dns.json.new"; }

  TempDir dir;
  FakeLookup fake;
  OwnedThreads threads;
  LogRecorder logs;
};

TEST_F(ResolverTest, WithNothingRememberedAResolveWaitsForTheAnswerAndRemembersIt) {
  // A zero time-out proves that it does not apply when nothing is remembered.
  auto resolver = make(0ms);
  fake.hold("h");
  auto resolving = std::async(std::launch::async, [&] { return resolver.resolve("h"); });
  // Once the call has begun and is held, the missing file shows that nothing is written before an
  // answer exists.
  fake.await_calls("h", 1);
  EXPECT_FALSE(std::filesystem::exists(file()));

  fake.release("h", ips({"192.0.2.10", "2001:db8::1"}));
  auto answer = resolving.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, at_port_zero({"192.0.2.10", "2001:db8::1"}));
  EXPECT_EQ(read_text(file()), R"({"h":["192.0.2.10","2001:db8::1"]})");
  EXPECT_FALSE(std::filesystem::exists(fresh_file()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ResolverTest, WithNothingRememberedTheLookupsOutcomeIsTheAnswer) {
  struct Case {
    const char* name;
    LookupFunction lookup;
    // When set, the spawner destroys the task without running it, so no lookup ever reports back.
    bool drop_task;
    Result<SocketAddresses, LookupError> expected;
  };
  const Case cases[] = {
      {"an error", [](const std::string&) { return LookupResult(unexpected(LookupError{"nx"})); },
       false, unexpected(LookupError{"nx"})},
      {"an empty answer", [](const std::string&) { return LookupResult(Addresses{}); }, false,
       SocketAddresses{}},
      {"a lookup that throws",
       [](const std::string&) -> LookupResult { throw std::runtime_error("boom"); }, false,
       unexpected(LookupError{"the lookup ended abnormally"})},
      {"a task that never runs",
       [](const std::string&) { return LookupResult(ips({"192.0.2.1"})); }, true,
       unexpected(LookupError{"the lookup ended abnormally"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSpawner spawn = threads.spawner();
    if (c.drop_task) spawn = [](std::function<void()>) {};
    Resolver resolver(file(), ResolverOptions{c.lookup, kForever, spawn, logs.sink()});
    EXPECT_EQ(resolver.resolve("h"), c.expected);
    // Joined first, so that a write by the lookup's thread could not slip in after the check. The
    // missing file also lets the next case start with nothing remembered.
    threads.join_all();
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ResolverTest, RememberedAddressesStandInForAFailedLookup) {
  struct Case {
    const char* name;
    LookupFunction lookup;
    bool drop_task;
  };
  const Case cases[] = {
      {"an error", [](const std::string&) { return LookupResult(unexpected(LookupError{"nx"})); },
       false},
      {"an empty answer", [](const std::string&) { return LookupResult(Addresses{}); }, false},
      {"a lookup that throws",
       [](const std::string&) -> LookupResult { throw std::runtime_error("boom"); }, false},
      {"a task that never runs",
       [](const std::string&) { return LookupResult(ips({"192.0.2.9"})); }, true},
  };
  const std::string seeded = R"({"h":["192.0.2.1"]})";
  write_text(file(), seeded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder per case, so that exactly one line is expected each time instead of a growing
    // list.
    LogRecorder own_logs;
    TaskSpawner spawn = threads.spawner();
    if (c.drop_task) spawn = [](std::function<void()>) {};
    Resolver resolver(file(), ResolverOptions{c.lookup, kForever, spawn, own_logs.sink()});
    EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.1"}));
    threads.join_all();
    EXPECT_EQ(own_logs.lines(), std::vector{kFailedFallback});
    // A failed or empty lookup must not overwrite the good addresses, and the next case depends on
    // the seed still being there.
    EXPECT_EQ(read_text(file()), seeded);
  }
}

TEST_F(ResolverTest, AFreshAnswerInTimeReplacesTheRememberedOne) {
  write_text(file(), R"({"h":["192.0.2.1"],"g":["192.0.2.3"]})");
  auto resolver = make();
  fake.answer("h", ips({"192.0.2.7"}));
  EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.7"}));
  // The host that was not looked up keeps its entry, and the hosts are written in sorted order: g
  // now stands before h although the seed had them the other way round.
  EXPECT_EQ(read_text(file()), R"({"g":["192.0.2.3"],"h":["192.0.2.7"]})");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ResolverTest, ASlowLookupFallsBackAfterTheTimeOutAndItsLateAnswerIsStillKept) {
  write_text(file(), R"({"h":["192.0.2.1"]})");
  auto resolver = make(5ms);
  fake.hold("h");

  EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.1"}));
  EXPECT_EQ(logs.lines(),
            (std::vector<LogLine>{{ResolverLogLevel::Info,
                                   "no answer for h within 5ms: the addresses that last worked"}}));

  fake.release("h", ips({"192.0.2.7"}));
  threads.join_all();
  EXPECT_EQ(resolver.kept("h"), ips({"192.0.2.7"}));
  EXPECT_EQ(read_text(file()), R"({"h":["192.0.2.7"]})");
  EXPECT_FALSE(std::filesystem::exists(fresh_file()));
}

TEST_F(ResolverTest, RememberedAddressesSurviveARestart) {
  {
    auto first = make();
    fake.answer("h", ips({"192.0.2.10", "2001:db8::1"}));
    fake.answer("g", ips({"198.51.100.4"}));
    ASSERT_TRUE(first.resolve("h"));
    ASSERT_TRUE(first.resolve("g"));
  }
  // Has no answers at all, so whatever the second resolver returns must come from the file the
  // first one wrote.
  FakeLookup failing;
  Resolver second(file(), ResolverOptions{failing.function(), kForever, threads.spawner(), {}});
  EXPECT_EQ(second.resolve("h"), at_port_zero({"192.0.2.10", "2001:db8::1"}));
  EXPECT_EQ(second.resolve("g"), at_port_zero({"198.51.100.4"}));
  EXPECT_TRUE(second.kept("unknown").empty());
}

TEST_F(ResolverTest, ABrokenCacheFileIsAnEmptyCacheWithoutALogLineUntilTheFirstChange) {
  // The entry for h is valid, but the number in g's list makes the whole file count as broken, so
  // h is not remembered either.
  const std::string broken = R"({"h":["192.0.2.1"],"g":[7]})";
  write_text(file(), broken);
  auto resolver = make();

  EXPECT_TRUE(resolver.kept("h").empty());
  auto unknown = resolver.resolve("h");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "name not known");
  // A failed lookup changes nothing in the cache, so the broken text stays until the first good
  // answer replaces it.
  EXPECT_EQ(read_text(file()), broken);
  EXPECT_TRUE(logs.lines().empty());

  fake.answer("h", ips({"192.0.2.2"}));
  EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.2"}));
  EXPECT_EQ(read_text(file()), R"({"h":["192.0.2.2"]})");
}

TEST_F(ResolverTest, AddressLiteralsAreAnsweredAtOnceWithoutALookup) {
  auto resolver = make();
  EXPECT_EQ(resolver.resolve("192.0.2.5"), at_port_zero({"192.0.2.5"}));
  EXPECT_EQ(resolver.resolve("2001:db8::5"), at_port_zero({"2001:db8::5"}));
  EXPECT_EQ(fake.calls("192.0.2.5") + fake.calls("2001:db8::5"), 0);
  // No thread was spawned, which shows that a literal is settled before any task is handed out.
  EXPECT_EQ(threads.started(), 0);
}

TEST_F(ResolverTest, AFailedWriteIsLoggedAndTheAnswerStillServesFromMemory) {
  // The parent folder is never created, so opening the file for writing fails with the error seen
  // in the log line.
  Resolver resolver(dir.path() / "missing" / "dns.json",
                    ResolverOptions{fake.function(), kForever, threads.spawner(), logs.sink()});
  fake.answer("h", ips({"192.0.2.7"}));
  EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.7"}));
  EXPECT_EQ(logs.lines(),
            (std::vector<LogLine>{{ResolverLogLevel::Warning,
                                   "keeping the addresses of h: No such file or directory"}}));

  fake.answer("h", unexpected(LookupError{"nx"}));
  EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.7"}));
}

TEST_F(ResolverTest, ConcurrentResolvesOfOneHangingHostAllFallBackAndEachLookupRunsOn) {
  write_text(file(), R"({"h":["192.0.2.1"]})");
  auto resolver = make(5ms);
  fake.hold("h");

  std::vector<std::future<Result<SocketAddresses, LookupError>>> resolving;
  for (int i = 0; i < 4; ++i) {
    resolving.push_back(std::async(std::launch::async, [&] { return resolver.resolve("h"); }));
  }
  for (auto& r : resolving) EXPECT_EQ(r.get(), at_port_zero({"192.0.2.1"}));
  // One line per resolve: the four calls time out separately and share neither a lookup nor a
  // message.
  EXPECT_EQ(logs.lines().size(), 4u);

  fake.release("h", ips({"192.0.2.9"}));
  threads.join_all();
  // Counted after the join, because a resolve may time out before its lookup's thread has even
  // begun.
  EXPECT_EQ(fake.calls("h"), 4);
  EXPECT_EQ(read_text(file()), R"({"h":["192.0.2.9"]})");
}

TEST_F(ResolverTest, ConcurrentResolvesOfManyHostsLeaveTheFileInAgreementWithMemory) {
  // Every answer flips the order of its host's two addresses, so nearly every lookup
  // rewrites the file while others do the same.
  std::atomic<int> answers = 0;
  LookupFunction flipping = [&answers](const std::string& host) -> LookupResult {
    const auto a = "192.0.2." + std::to_string(host.back() - '0' + 1);
    const auto b = "2001:db8::" + std::to_string(host.back() - '0' + 1);
    if (answers++ % 2 == 0) return Addresses{asio::ip::make_address(a), asio::ip::make_address(b)};
    return Addresses{asio::ip::make_address(b), asio::ip::make_address(a)};
  };
  Resolver resolver(file(), ResolverOptions{flipping, kForever, threads.spawner(), logs.sink()});

  const std::vector<std::string> hosts{"h0", "h1", "h2", "h3"};
  std::vector<std::thread> callers;
  std::atomic<int> failures = 0;
  // Eight threads make 400 resolves in all, each starting at a different offset: thread 3 in round
  // 2 asks for hosts[5 % 4], which is h1.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto answer = resolver.resolve(hosts[static_cast<std::size_t>(t + i) % hosts.size()]);
        if (!answer || answer->size() != 2) ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  threads.join_all();

  EXPECT_EQ(failures, 0);
  KeptAddresses expected;
  for (const auto& host : hosts) expected[host] = resolver.kept(host);
  // Which order won for a host depends on timing, so the file is compared with what memory holds
  // rather than with fixed text.
  EXPECT_EQ(parse_dns_cache(read_text(file())), expected);
  EXPECT_FALSE(std::filesystem::exists(fresh_file()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ResolverDefaults, TheLookupRunsOnAThreadOtherThanTheCallers) {
  TempDir dir;
  std::thread::id lookup_thread;
  // No spawner is set, so this runs the resolver's own default.
  ResolverOptions options;
  options.lookup = [&lookup_thread](const std::string&) -> LookupResult {
    lookup_thread = std::this_thread::get_id();
    return Addresses{asio::ip::make_address("192.0.2.1")};
  };
  Resolver resolver(dir.path() / "dns.json", std::move(options));
  EXPECT_EQ(resolver.resolve("h"), at_port_zero({"192.0.2.1"}));
  EXPECT_NE(lookup_thread, std::this_thread::get_id());
  // A default id belongs to no thread, so this shows that the lookup really ran and stored its id.
  EXPECT_NE(lookup_thread, std::thread::id());
}

}  // namespace
}  // namespace qv::vpn_core
