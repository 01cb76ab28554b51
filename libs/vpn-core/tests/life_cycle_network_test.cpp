// Network reports: auto-connect and the DNS warm-up.

#include "life_cycle_test_support.hpp"

namespace qv::vpn_core::testing {
namespace {

namespace ts = ipc::tunnel_state;
using network::Kind;
using Networks = ipc::AutoConnectNetworks;

// Each setting admits more kinds than the one before it, but even AnyNetwork refuses None, as
// there is nothing to connect over.
TEST(AutoConnectAllowed, MatchesTheNetworkKinds) {
  const struct {
    Networks networks;
    Kind kind;
    bool allowed;
  } cases[] = {
      {Networks::UnsecuredWifi, Kind::OpenWifi, true},
      {Networks::UnsecuredWifi, Kind::SecuredWifi, false},
      {Networks::UnsecuredWifi, Kind::Other, false},
      {Networks::AnyWifi, Kind::SecuredWifi, true},
      {Networks::AnyWifi, Kind::OpenWifi, true},
      {Networks::AnyWifi, Kind::Other, false},
      {Networks::AnyNetwork, Kind::Other, true},
      {Networks::AnyNetwork, Kind::SecuredWifi, true},
      {Networks::AnyNetwork, Kind::None, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_connect_allowed(c.networks, c.kind), c.allowed)
        << static_cast<int>(c.networks) << " " << network::name(c.kind);
  }
}

class AutoConnect : public LifeCycleTest {
 protected:
  // The attempts hang until cancelled, so a started one stays visible in owner->attempt. No
  // network is given to start(), which leaves the test's own report as the trigger.
  void start_with(Networks networks, bool kill_switch = false) {
    ipc::Settings settings = settings_with(kill_switch);
    settings.auto_connect = true;
    settings.auto_connect_networks = networks;
    settings.auto_connect_target = ipc::auto_connect_target::Location{"ch-zrh"};
    Outcome hang = fails(no_handshake());
    hang.until_cancelled = true;
    connector->fallback = hang;
    start(settings);
  }
};

TEST_F(AutoConnect, ANetworkThatMatchesStartsASeriesToTheTarget) {
  platform.sign_in_token = "token";
  start_with(Networks::AnyNetwork, true);

  network(Kind::Other);

  EXPECT_TRUE(logged("auto-connect: connecting to ch-zrh"));
  EXPECT_TRUE(owner->stored.wanted);
  EXPECT_EQ(owner->stored.location, "ch-zrh");
  EXPECT_EQ(interfaces->blocks, 1);
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Connecting{"ch-zrh"}));
  ASSERT_TRUE(owner->attempt.has_value());
  // Auto-connect counts as attempt 1 of a reconnect series that begins now. A temporary failure is
  // therefore retried after pauses, unlike that of a connect the user asked for.
  EXPECT_EQ(owner->attempt->reconnect, Reconnect(reconnect::Series{1, clock.now()}));
  EXPECT_EQ(owner->attempt->origin, Origin::Internal);
}

TEST_F(AutoConnect, UnsecuredWifiNeverStartsHere) {
  platform.sign_in_token = "token";
  start_with(Networks::UnsecuredWifi);
  network(Kind::SecuredWifi);  // every Wi-Fi path is reported secured on this platform
  network(Kind::Other);
  EXPECT_FALSE(owner->attempt.has_value());
  EXPECT_FALSE(owner->stored.wanted);
}

TEST_F(AutoConnect, WithoutASignInItOnlyLogs) {
  // No sign-in token is set here, so a matching network and a configured target are not enough.
  start_with(Networks::AnyNetwork);
  network(Kind::Other);
  EXPECT_TRUE(logged("auto-connect: no sign-in or no location to connect to"));
  EXPECT_FALSE(owner->attempt.has_value());
  EXPECT_FALSE(owner->stored.wanted);
}

TEST_F(AutoConnect, WaitsThirtyWholeSecondsAfterTheUsersDisconnect) {
  platform.sign_in_token = "token";
  start_with(Networks::AnyNetwork);
  // The wait runs from this request, although no connection was up to be ended.
  ask(ipc::request::Disconnect{});

  // The network is reported again after each step because a report is what triggers the check. The
  // elapsed time is cut down to whole seconds: 29.999 s counts as 29 and is refused, and one more
  // millisecond makes 30.
  advance(29s);
  network(Kind::Other);
  EXPECT_FALSE(owner->attempt.has_value());

  advance(999ms);  // 29.999 s are not 30 whole seconds
  network(Kind::Other);
  EXPECT_FALSE(owner->attempt.has_value());

  advance(1ms);
  network(Kind::Other);
  EXPECT_TRUE(owner->attempt.has_value());
}

TEST_F(AutoConnect, NothingStartsWhileTheVpnIsWanted) {
  platform.sign_in_token = "token";
  start_with(Networks::AnyNetwork);
  connect();
  // Counted after the connect, whose attempt is still hanging, so the VPN is wanted but not yet
  // up. The report must neither add a call nor take over the attempt, whose origin stays the app's
  // request.
  const auto calls = connector->calls.size();
  ask(ipc::request::GetState{});
  network(Kind::Other);
  EXPECT_EQ(connector->calls.size(), calls);
  EXPECT_EQ(owner->attempt->origin, Origin::Request);
}

TEST_F(LifeCycleTest, WarmUpIsSpacedUnlessForced) {
  start(settings_with(false), {}, Kind::Other);
  ASSERT_EQ(lookups, (std::vector<std::string>{"api.quorvel.com:443"}));  // the loop's start

  ask(ipc::request::Hello{});
  // Requests look the name up again only once the last lookup is 240 s old: Hello at 0 s and
  // GetState at 239 s add none, GetState at 240 s adds the second.
  advance(239s);
  ask(ipc::request::GetState{});
  EXPECT_EQ(lookups.size(), 1u);
  advance(1s);
  ask(ipc::request::GetState{});
  EXPECT_EQ(lookups.size(), 2u);

  // No time passes between these two reports, yet each adds a lookup, from 2 to 4: a report skips
  // the spacing.
  network(Kind::Other);
  network(Kind::SecuredWifi);
  EXPECT_EQ(lookups.size(), 4u);  // forced by every report while online
  network(Kind::None);
  EXPECT_EQ(lookups.size(), 4u);  // offline: nothing to look up
  EXPECT_TRUE(logged("looked api.quorvel.com up in 0ms"));
}

TEST_F(LifeCycleTest, NoWarmUpWhileConnected) {
  connector->outcomes = {connects(live_connection(clock, "de-fra"))};
  start(settings_with(false), {}, Kind::Other);
  connect();
  // Taken once connected, so lookups from the start do not count. Even a report, which otherwise
  // forces a lookup, adds none now.
  const auto before = lookups.size();
  network(Kind::Other);
  EXPECT_EQ(lookups.size(), before);
}

}  // namespace
}  // namespace qv::vpn_core::testing
