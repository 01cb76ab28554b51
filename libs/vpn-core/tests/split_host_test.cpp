/*
 * Tests how a Host works split-tunnel rules into the tunnel's settings and keeps the routes of
 * domains up to date. Rules and establish run directly, while the refresher is a coroutine on the
 * test's io_context that looks names up on a pool and reapplies the settings when the routes
 * changed. Time comes from a virtual clock, so a period passes only when a test advances it. A
 * test queues the result of each apply beforehand; with none queued, the apply counts as refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "host_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/json/codec.hpp"
#include "qv/vpn_core/host.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn_core::host {
namespace {

using namespace std::chrono_literals;
using testing::Pipe;
using testing::wireguard_config;

// Must equal the refresher's real period, since settle recognises a resting refresher by a
// deadline exactly this far ahead.
constexpr auto kPeriod = 300s;
constexpr std::string_view kTarget = "qv_vpn_core::split";

// A packet-tunnel host whose `apply_settings` may be called from the blocking pool.
struct LockedHost {
  mutable std::mutex mutex;
  std::deque<std::int32_t> apply_results;  // -1 once used up
  std::vector<std::string> applied;

  Callbacks callbacks() {
    Callbacks callbacks;
    callbacks.table = {&apply, [](void*, const char*) {},
                       [](void*, std::uint8_t*, std::intptr_t) -> std::intptr_t { return 0; },
                       [](void*, const char*, const char*) {}, nullptr, nullptr, nullptr};
    // The host keeps this raw pointer, so the LockedHost must stay in place for as long as the
    // host can call it.
    callbacks.context = this;
    return callbacks;
  }
  void results(std::initializer_list<std::int32_t> values) {
    std::lock_guard lock(mutex);
    apply_results.insert(apply_results.end(), values);
  }
  std::size_t applies() const {
    std::lock_guard lock(mutex);
    return applied.size();
  }
  // The "excluded_routes" of the last settings applied.
  std::vector<std::string> last_excluded() const {
    std::lock_guard lock(mutex);
    auto value = json::parse(applied.back());
    auto routes = json::read<std::vector<std::string>>(value->as_object()[4].second);
    return *routes;
  }

 private:
  static std::int32_t apply(void* context, const char* settings) {
    auto& self = *static_cast<LockedHost*>(context);
    std::lock_guard lock(self.mutex);
    // Recorded before the result is chosen, so refused applies count too.
    self.applied.emplace_back(settings);
    if (self.apply_results.empty()) return -1;
    const std::int32_t result = self.apply_results.front();
    self.apply_results.pop_front();
    return result;
  }
};

// A name service that answers from a table and records the names asked, from any thread.
struct FakeNames {
  std::mutex mutex;
  std::map<std::string, Addresses, std::less<>> answers;
  std::vector<std::string> asked;

  // The name is recorded before the table is searched, so failed lookups are counted as well. The
  // returned function points to this object.
  Lookup lookup() {
    return [this](std::string_view name) -> LookupResult {
      std::lock_guard lock(mutex);
      asked.emplace_back(name);
      auto found = answers.find(name);
      if (found == answers.end()) return unexpected(LookupError{"no such host"});
      return found->second;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

// The split is always on and in exclude mode, so the given ranges and domains are what bypasses
// the VPN.
ipc::SplitTunnel choice(std::vector<std::string> ranges, std::vector<std::string> domains) {
  ipc::SplitTunnel made;
  made.enabled = true;
  made.mode = ipc::SplitMode::Exclude;
  made.ip_ranges = std::move(ranges);
  made.domains = std::move(domains);
  return made;
}

class SplitHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folder.
    folder = std::filesystem::temp_directory_path() /
             ("qv-split-host-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    names.answers["example.com"] = {asio::ip::make_address("93.184.215.14")};
    names.answers["www.example.com"] = {asio::ip::make_address("93.184.215.99"),
                                        asio::ip::make_address("2001:db8::7")};
  }

  void TearDown() override {
    // The refresher is cancelled first and the poll lets it end. The join then waits for lookups
    // still using names, and only afterwards is the folder removed. Without a refresher the signal
    // does nothing.
    stop.emit(asio::cancellation_type::terminal);
    context.poll();
    pool.join();
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path split_file() const { return folder / "split.json"; }

  // To be called before the helpers that use host. A test that needs a stored split file writes it
  // first.
  Host& make_host() {
    host = std::make_shared<Host>(fake.callbacks(), split_file(), clock, clock, names.lookup());
    return *host;
  }

  // Passes the rules along with the switch, since one settings change carries both.
  void set_kill_switch(bool on, const ipc::SplitTunnel& split) {
    ipc::Settings settings;
    settings.kill_switch = on;
    settings.split_tunnel = split;
    host->settings_changed(settings);
  }

  void establish() {
    // Queued just before the call, so this establish takes it unless an earlier result is still
    // waiting.
    fake.results({pipe.tunnel()});
    ASSERT_TRUE(host->establish(config).has_value());
  }

  void start_refresher() {
    asio::co_spawn(context, Host::refresh_split(host, pool),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Runs the refresher up to its first wait, so that later wakes and clock steps find it there.
    context.poll();
  }

  // Runs the core's side until `done` holds and the refresher waits for its next period
  // (bounded, in case it never does).
  template <class Done>
  bool settle(Done done) {
    const auto resting = [&] { return clock.next_deadline() == clock.now() + kPeriod; };
    // Lookups on the pool take real time although the clock is virtual, hence up to 2000 rounds of
    // 5ms, about 10 seconds. Both conditions are needed: a count can be reached while the
    // refresher is still busy.
    for (int i = 0; i < 2000 && !(done() && resting()); ++i) context.run_one_for(5ms);
    return done() && resting();
  }
  bool settle() {
    return settle([] { return true; });
  }

  std::string read_split_file() const {
    std::ifstream in(split_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder;
  base::log::Capture logs;
  LockedHost fake;
  FakeNames names;
  Pipe pipe;
  base::VirtualClock clock;
  asio::thread_pool pool{1};
  asio::io_context context;
  asio::cancellation_signal stop;
  std::shared_ptr<Host> host;
  const tunnel::TunnelConfig config = wireguard_config(
      {"10.2.0.2/32"}, {"0.0.0.0/0"}, {"10.2.0.1", "192.0.2.53"}, "203.0.113.5:51820", 1380);
};

TEST_F(SplitHostTest, TunnelSettingsGainTheRangesAndTheKeptRoutes) {
  // The stamps of 1 lie far before the clock's 1700000000, yet the routes are still used.
  std::ofstream(split_file()) << R"({"domains":["example.com"],"routes":{"10.20.0.0/24":1,)"
                                 R"("93.184.215.0/24":1,"2001:db8::7/128":1}})";
  make_host();
  host->set_split(choice({"10.0.0.0/8", "10.20.30.0/24", "198.51.100.0/24"}, {"example.com"}));
  EXPECT_EQ(host->split_status(choice({}, {})), std::nullopt);
  establish();

  NetworkSettings expected = wireguard_settings(config, false);
  const NetworkSettings base = expected;
  expected.excluded_routes = {"10.0.0.0/8", "198.51.100.0/24", "2001:db8::7/128",
                              "93.184.215.0/24"};
  // The DNS server inside a bypassed range stays reachable through the tunnel.
  expected.included_routes.push_back("10.2.0.1/32");
  // The host keeps the settings without the split beside those applied, and both are compared.
  EXPECT_EQ(host->applied_tunnel(), (Applied{base, expected}));
  EXPECT_EQ(fake.applied.back(), to_json(expected));
  EXPECT_TRUE(
      logs.contains(base::log::Level::info, "qv_vpn_core::host", "split: 4 routes bypass the VPN"));
}

TEST_F(SplitHostTest, ANetworkIsDroppedWhenAnEarlierOneCoversIt) {
  make_host();
  // Only earlier entries are looked at: in the second case the wider network comes last, removes
  // nothing, and both stay. In the third, the single addresses fall inside the networks before
  // them.
  const struct {
    std::vector<std::string> ranges;
    std::vector<std::string> excluded;
  } cases[] = {
      {{"10.0.0.0/8", "10.20.30.0/24"}, {"10.0.0.0/8"}},
      {{"10.20.30.0/24", "10.0.0.0/8"}, {"10.20.30.0/24", "10.0.0.0/8"}},
      {{"10.20.30.0/24", "10.20.30.7/32", "2001:db8::/32", "2001:db8::1"},
       {"10.20.30.0/24", "2001:db8::/32"}},
  };
  for (const auto& c : cases) {
    host->set_rules(choice(c.ranges, {}));
    establish();
    EXPECT_EQ(host->applied_tunnel()->applied.excluded_routes, c.excluded) << c.ranges[0];
  }
}

TEST_F(SplitHostTest, RoutesOfAnotherDomainListAndUnderTheKillSwitchDoNotApply) {
  std::ofstream(split_file()) << R"({"domains":["example.org"],"routes":{"93.184.215.0/24":1}})";
  make_host();
  // The stored routes belong to example.org, so for example.com they are ignored and just the
  // given range applies.
  host->set_rules(choice({"198.51.100.0/24"}, {"example.com"}));
  establish();
  EXPECT_EQ(host->applied_tunnel()->applied.excluded_routes,
            std::vector<std::string>{"198.51.100.0/24"});

  // Here the domain list does match the stored one, so it is the kill switch alone that keeps out
  // both the route and the range.
  set_kill_switch(true, choice({"10.0.0.0/8"}, {"example.org"}));
  establish();
  EXPECT_EQ(host->applied_tunnel()->applied, wireguard_settings(config, true));
}

TEST_F(SplitHostTest, ReapplyOnlyWhenTheRoutesChangedAndNotWhileStopping) {
  make_host();
  host->reapply_split();  // no tunnel: nothing
  host->set_rules(choice({"198.51.100.0/24"}, {}));
  establish();
  host->reapply_split();
  EXPECT_EQ(fake.applies(), 1u) << "the same settings are not applied again";

  host->set_rules(choice({"203.0.113.0/24"}, {}));
  host->set_stopping(true);
  host->reapply_split();
  EXPECT_EQ(fake.applies(), 1u) << "not while the system stops the tunnel";
  host->set_stopping(false);

  // Nothing was applied when stopping ended; the changed rules take effect with the next reapply.
  fake.results({pipe.tunnel()});
  host->reapply_split();
  ASSERT_EQ(fake.applies(), 2u);
  EXPECT_EQ(fake.last_excluded(), std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(host->applied_tunnel()->applied.excluded_routes, fake.last_excluded());
  EXPECT_TRUE(
      logs.contains(base::log::Level::info, kTarget, "split changed: 1 routes bypass the VPN"));

  // A refusal keeps the tunnel's previous settings.
  const auto before = host->applied_tunnel();
  // No result is queued, so the apply returns -1. It still counts as the third one.
  host->set_rules(choice({}, {}));
  host->reapply_split();
  EXPECT_EQ(fake.applies(), 3u);
  EXPECT_EQ(host->applied_tunnel(), before);
  EXPECT_TRUE(logs.contains(base::log::Level::error, kTarget,
                            "applying the split: the system refused the tunnel's settings"));

  // The empty rules still differ from what was last applied, so only the missing tunnel explains
  // why nothing more is applied.
  host->forget_tunnel();
  host->reapply_split();
  EXPECT_EQ(fake.applies(), 3u);
}

TEST_F(SplitHostTest, ARememberedWakeRefreshesAtOnce) {
  make_host();
  host->set_rules(choice({}, {"example.com"}));  // the refresher does not wait yet
  establish();
  fake.results({pipe.tunnel()});
  start_refresher();
  // The first apply came from establish, before any lookup; the second brings the routes found.
  ASSERT_TRUE(settle([&] { return fake.applies() == 2; }));

  EXPECT_EQ(clock.unix_seconds(), 1'700'000'000u) << "no time passed";
  // Read without the lock, which works because settle has shown that the refresher rests and no
  // lookup is running.
  std::vector<std::string> asked = names.asked;
  // The two lookups may run in either order. The www name is asked although only example.com was
  // chosen.
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::string>{"example.com", "www.example.com"}));
  EXPECT_EQ(fake.last_excluded(), (std::vector<std::string>{"2001:db8::7/128", "93.184.215.0/24"}));
  EXPECT_EQ(read_split_file(),
            R"({"domains":["example.com"],)"
            R"("routes":{"2001:db8::7/128":1700000000,"93.184.215.0/24":1700000000}})");
  EXPECT_TRUE(
      logs.contains(base::log::Level::info, kTarget, "split changed: 2 routes bypass the VPN"));

  // Rules that do not change wake nothing.
  host->set_rules(choice({}, {"Example.com"}));
  context.poll();
  ASSERT_TRUE(settle());
  EXPECT_EQ(names.count(), 2u);
}

TEST_F(SplitHostTest, EveryPeriodWhileATunnelIsApplied) {
  make_host();
  host->set_rules(choice({}, {"example.com"}));
  start_refresher();
  // The wake from the new rules looks the names up even without a tunnel, unlike the periodic
  // refresh below.
  ASSERT_TRUE(settle([&] { return names.count() == 2; }));

  clock.advance(kPeriod, context);
  ASSERT_TRUE(settle());
  EXPECT_EQ(names.count(), 2u) << "no tunnel: the period passes without a refresh";

  // The routes found earlier go into this first apply, so the next refresh finds nothing new to
  // apply.
  establish();
  // 299 of the 300 seconds pass, leaving a deadline one second ahead: establishing the tunnel did
  // not restart the period.
  clock.advance(kPeriod - 1s, context);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 1s);
  EXPECT_EQ(names.count(), 2u);
  clock.advance(1s, context);
  ASSERT_TRUE(settle([&] { return names.count() == 4; }));
  EXPECT_EQ(fake.applies(), 1u) << "the routes did not change";
}

TEST_F(SplitHostTest, TheKillSwitchStopsLookupsAndItsEndBringsTheRoutes) {
  make_host();
  const auto split = choice({}, {"example.com"});
  set_kill_switch(true, split);
  establish();
  start_refresher();
  ASSERT_TRUE(settle());
  EXPECT_EQ(names.count(), 0u);
  EXPECT_EQ(fake.applies(), 1u);

  // Queued before the switch is turned off, because the refresher applies the settings as soon as
  // its lookups are done.
  fake.results({pipe.tunnel()});
  set_kill_switch(false, split);
  ASSERT_TRUE(settle([&] { return fake.applies() == 2; }));
  EXPECT_EQ(names.count(), 2u);
  EXPECT_EQ(fake.last_excluded(), (std::vector<std::string>{"2001:db8::7/128", "93.184.215.0/24"}));

  // Turning it on again takes the routes away at once.
  fake.results({pipe.tunnel()});
  set_kill_switch(true, split);
  ASSERT_TRUE(settle([&] { return fake.applies() == 3; }));
  EXPECT_TRUE(fake.last_excluded().empty());
  // The count stays at two: taking the routes away needs no lookup.
  EXPECT_EQ(names.count(), 2u);
}

TEST_F(SplitHostTest, TheRefresherDoesNotReapplyWhileStopping) {
  make_host();
  host->set_rules(choice({}, {"example.com"}));
  establish();
  host->set_stopping(true);
  start_refresher();
  // Names are looked up even while stopping; only the apply is held back.
  ASSERT_TRUE(settle([&] { return names.count() == 2; }));
  EXPECT_EQ(fake.applies(), 1u);

  host->set_stopping(false);
  fake.results({pipe.tunnel()});
  // The wake makes the refresher try again at once, with no need to wait for the next period.
  host->wake_split();
  ASSERT_TRUE(settle([&] { return fake.applies() == 2; }));
}

}  // namespace
}  // namespace qv::vpn_core::host
