// On-Demand: which rule decides on which path, the pause between its starts on the virtual
// clock, and the block it holds between sessions.

#include "../../src/service/on_demand.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

using Kind = ProviderCall::Kind;
using std::chrono::seconds;

const Path kWired{
    .satisfied = true, .uses_wifi = false, .uses_cellular = false, .uses_wired = true};
const Path kWifi{.satisfied = true, .uses_wifi = true, .uses_cellular = false, .uses_wired = false};
// A report that there is no usable path, unlike nullopt, which means nothing was reported yet. The
// step is Nothing for both.
const Path kNoPath{};

// An empty `ssids` puts no condition on the network's name.
OnDemandRule rule(OnDemandAction action, InterfaceTypeMatch match,
                  std::vector<std::string> ssids = {}) {
  return OnDemandRule{.action = action, .interface_type_match = match, .ssid_match = ssids};
}

// Builds on the fixture's packet tunnel configuration, so a test differs from it only in the
// On-Demand fields and what it changes itself.
TunnelConfiguration on_demand(std::vector<OnDemandRule> rules) {
  auto configuration = packet_tunnel_configuration();
  configuration.on_demand_enabled = true;
  configuration.on_demand_rules = std::move(rules);
  return configuration;
}

TEST(OnDemandStep, TheFirstMatchingRuleDecides) {
  using enum OnDemandAction;
  using enum InterfaceTypeMatch;
  struct Case {
    std::string name;
    TunnelConfiguration configuration;
    std::optional<Path> path;
    OnDemandStep step;
  };
  // `off` and `disabled` each differ from the first case in a single flag, so that flag alone
  // turns its Connect into Nothing.
  auto off = on_demand({rule(Connect, Any)});
  off.on_demand_enabled = false;
  auto disabled = on_demand({rule(Connect, Any)});
  disabled.enabled = false;
  const std::vector<Case> cases = {
      {"connect on any", on_demand({rule(Connect, Any)}), kWired, OnDemandStep::Connect},
      {"connect on Ethernet, wired", on_demand({rule(Connect, Ethernet)}), kWired,
       OnDemandStep::Connect},
      {"connect on Ethernet, Wi-Fi", on_demand({rule(Connect, Ethernet)}), kWifi,
       OnDemandStep::Nothing},
      {"connect on Wi-Fi, wired", on_demand({rule(Connect, WiFi)}), kWired, OnDemandStep::Nothing},
      {"disconnect on Wi-Fi first", on_demand({rule(Disconnect, WiFi), rule(Connect, Any)}), kWifi,
       OnDemandStep::Disconnect},
      {"a rule further down", on_demand({rule(Disconnect, WiFi), rule(Connect, Any)}), kWired,
       OnDemandStep::Connect},
      {"ignore first", on_demand({rule(Ignore, Any), rule(Connect, Any)}), kWired,
       OnDemandStep::Nothing},
      {"a rule naming networks never matches",
       on_demand({rule(Disconnect, Any, {"home"}), rule(Connect, Any)}), kWired,
       OnDemandStep::Connect},
      {"no rule matches", on_demand({rule(Connect, WiFi)}), kWired, OnDemandStep::Nothing},
      {"no rules", on_demand({}), kWired, OnDemandStep::Nothing},
      {"no path yet", on_demand({rule(Connect, Any)}), std::nullopt, OnDemandStep::Nothing},
      {"no usable path", on_demand({rule(Connect, Any)}), kNoPath, OnDemandStep::Nothing},
      {"On-Demand off", off, kWired, OnDemandStep::Nothing},
      {"configuration disabled", disabled, kWired, OnDemandStep::Nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_demand_step(c.configuration, c.path), c.step) << c.name;
    // Armed goes with Connect alone. On Wi-Fi with the disconnect rule first, the step is
    // Disconnect and armed is false, although a connect rule for any interface follows.
    EXPECT_EQ(on_demand_armed(c.configuration, c.path), c.step == OnDemandStep::Connect) << c.name;
  }
}

TEST(OnDemandStep, LocalNetworksStayOutsideByTheKillSwitchFlags) {
  struct Case {
    bool include_all, exclude_local, enforce_routes, outside;
  };
  // With all networks included, exclude_local alone decides and enforce_routes changes nothing.
  // Without that, the rows put local networks outside unless enforce_routes is on: the last row
  // has exclude_local set and still expects false.
  const Case cases[] = {
      {true, true, true, true},   {true, true, false, true},   {true, false, false, false},
      {true, false, true, false}, {false, false, false, true}, {false, true, true, false},
  };
  for (const auto& c : cases) {
    TunnelConfiguration configuration;
    configuration.include_all_networks = c.include_all;
    configuration.exclude_local_networks = c.exclude_local;
    configuration.enforce_routes = c.enforce_routes;
    EXPECT_EQ(local_networks_outside(configuration), c.outside)
        << c.include_all << c.exclude_local << c.enforce_routes;
  }
}

TEST(StartPacing, DoublesWhileSessionsFailToConnectUpToFiveMinutes) {
  StartPacing pacing;
  // Without a first start there is nothing to count a pause from.
  EXPECT_EQ(pacing.earliest(), std::nullopt);
  const base::Clock::Instant t0{};
  pacing.started(t0);
  EXPECT_EQ(pacing.earliest(), t0 + seconds(5));
  // Each failure doubles the pause, starting from 5 s: 10, 20, 40, 80, 160. The next doubling
  // would give 320 and is cut to 300, where it stays.
  const seconds expected[] = {seconds(10),  seconds(20),  seconds(40), seconds(80),
                              seconds(160), seconds(300), seconds(300)};
  for (const auto pause : expected) {
    pacing.ended_unconnected();
    EXPECT_EQ(pacing.pause(), pause);
  }
  pacing.connected();
  // Connecting resets the pause but not the time of the last start, so the earliest next start is
  // again 5 s after t0 and not 300 s.
  EXPECT_EQ(pacing.earliest(), t0 + seconds(5));
}

class OnDemandTest : public ServiceTest {
 protected:
  // A status round trip: whatever the service was handed before has been handled.
  void settle() { ASSERT_TRUE(client_.status()); }

  std::size_t starts() {
    // Without this a start still being handled would be missed, and a check that no start happened
    // could pass too early.
    settle();
    std::size_t count = 0;
    for (const auto& call : probe_->calls()) count += call.kind == Kind::Start;
    return count;
  }

  void report(const Path& path) {
    paths_->report(path);
    // Makes a report synchronous for the test: when it returns, the service has dealt with the
    // path.
    settle();
  }
};

TEST_F(OnDemandTest, PathChangesStartAndStopTheTunnelByTheRules) {
  using enum OnDemandAction;
  using enum InterfaceTypeMatch;
  // Follows before the first change, so the statuses the test waits for come after the follower is
  // in place.
  auto follower = follow();
  ASSERT_TRUE(client_.save_configuration(on_demand({rule(Disconnect, WiFi), rule(Connect, Any)})));
  EXPECT_EQ(starts(), 0u);  // no path yet, no start

  report(kWired);
  auto calls = probe_->wait_for_calls(1);
  // wait_for_calls can return early with fewer calls after its time limit, so the size is checked
  // before indexing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::Start);
  EXPECT_EQ(calls[0].options, std::nullopt);  // a system start
  probe_->complete_start();
  expect_status(*follower, VpnStatus::Connected);

  report(kWifi);
  calls = probe_->wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, Kind::Stop);
  // No complete_stop is needed: complete_stops is left at true, so the provider answers the stop
  // itself.
  expect_status(*follower, VpnStatus::Disconnected);

  report(kNoPath);
  report(kWifi);
  // Longer than the longest pause of 300 s, so a start that was merely being held back would show
  // up in the count.
  clock_.advance(seconds(600));
  EXPECT_EQ(starts(), 1u);
}

TEST_F(OnDemandTest, StartsArePacedWhileSessionsEndBeforeConnecting) {
  auto follower = follow();
  ASSERT_TRUE(client_.save_configuration(
      on_demand({rule(OnDemandAction::Connect, InterfaceTypeMatch::Any)})));
  report(kWired);
  probe_->wait_for_calls(1);

  // Each failed start doubles the pause, counted from the last start.
  std::size_t expected = 1;
  // The first start fails and the pause goes from 5 to 10 s. One second short of it, at 9 s, there
  // is still one start; at 10 s the second comes, and the 20 s of the next round count from there.
  for (const seconds pause : {seconds(10), seconds(20), seconds(40)}) {
    probe_->complete_start(ProviderError{"Test", 1, "refused"});
    expect_status(*follower, VpnStatus::Disconnected);
    clock_.advance(pause - seconds(1));
    EXPECT_EQ(starts(), expected) << pause.count();
    clock_.advance(seconds(1));
    probe_->wait_for_calls(probe_->calls().size() + 1);
    EXPECT_EQ(starts(), ++expected) << pause.count();
  }

  // A session that connects brings the pause back to 5 s.
  probe_->complete_start();
  expect_status(*follower, VpnStatus::Connected);
  // Takes the clock well past the 5 s pause while the session is up, so the next start is already
  // due when the session ends.
  clock_.advance(seconds(60));
  // The connect rule still matches after a stop by the client, so On-Demand starts the tunnel
  // again.
  ASSERT_TRUE(client_.stop());
  expect_status(*follower, VpnStatus::Disconnected);
  probe_->wait_for_calls(probe_->calls().size() + 1);  // started again at once
  EXPECT_EQ(starts(), expected + 1);
  probe_->complete_start(ProviderError{"Test", 1, "refused"});
  expect_status(*follower, VpnStatus::Disconnected);
  // This failure doubles the reset pause of 5 s to 10 s. Had the 40 s from the loop survived, the
  // start expected one second later would not come.
  clock_.advance(seconds(9));
  EXPECT_EQ(starts(), expected + 1);
  clock_.advance(seconds(1));
  probe_->wait_for_calls(probe_->calls().size() + 1);
  EXPECT_EQ(starts(), expected + 2);
}

TEST_F(OnDemandTest, TheBlockIsHeldWhileArmedWithAllNetworksIncluded) {
  using enum OnDemandAction;
  using enum InterfaceTypeMatch;
  auto armed = on_demand({rule(Disconnect, WiFi), rule(Connect, Any)});
  armed.include_all_networks = true;
  armed.exclude_local_networks = true;
  ASSERT_TRUE(client_.save_configuration(armed));
  EXPECT_TRUE(blocks_->asked().empty());  // no path: as the last process left it

  report(kWired);
  report(kNoPath);  // the path going away keeps the block
  // Changed while there is no path: the held block is asked for again with the new flag, without
  // waiting for a path to return.
  armed.exclude_local_networks = false;
  ASSERT_TRUE(client_.save_configuration(armed));
  report(kWifi);  // a disconnect rule matches: disarmed
  report(kWired);
  // Turning this off releases the block although the connect rule still matches; turning it on
  // again below asks for it anew.
  armed.include_all_networks = false;
  ASSERT_TRUE(client_.save_configuration(armed));
  armed.include_all_networks = true;
  ASSERT_TRUE(client_.save_configuration(armed));
  ASSERT_TRUE(client_.remove_configuration());
  settle();

  // In order: the wired path arms it, local networks move inside, Wi-Fi disarms it, the wired path
  // arms it again, all networks are no longer included, they are included again, and the
  // configuration is removed. The lost path in between adds no entry.
  const std::vector<std::optional<HeldBlock>> expected = {
      HeldBlock{.local_networks_outside = true},
      HeldBlock{.local_networks_outside = false},
      std::nullopt,
      HeldBlock{.local_networks_outside = false},
      std::nullopt,
      HeldBlock{.local_networks_outside = false},
      std::nullopt,
  };
  EXPECT_EQ(blocks_->asked(), expected);
}

}  // namespace
}  // namespace qv::netext::testing
