// Reconnect series, network loss and the health check.

#include "life_cycle_test_support.hpp"

namespace qv::vpn_core::testing {
namespace {

namespace ts = ipc::tunnel_state;
using network::Kind;

// A series resumed at start-up (wanted, with a token and a location), every attempt failing.
class ReconnectSeries : public LifeCycleTest {
 protected:
  void resume_series(bool kill_switch) {
    platform.sign_in_token = "token";
    start(settings_with(kill_switch), State{true, "de-fra"}, Kind::Other);
    // The first attempt runs inside start() and the clock stands still meanwhile, so this instant
    // is also that attempt's start and starts() begins with 0.
    began_ = clock.now();
  }
  // The start of each attempt, in seconds after the series began.
  std::vector<double> starts() const {
    std::vector<double> seconds;
    for (auto at : attempt_times()) {
      seconds.push_back(std::chrono::duration<double>(at - began_).count());
    }
    return seconds;
  }
  base::Clock::Instant began_;
};

TEST_F(ReconnectSeries, RetriesAfterGrowingPausesAndGivesUpAfterTwoMinutes) {
  resume_series(false);
  advance(5s);
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Reconnecting{"de-fra", no_handshake().text()}));
  advance(200s);

  // The pauses are 5, 10, 30 and 60 s, and these attempts fail without taking time. After the
  // fifth, at 105 s, another 60 s would lead to 165 s, beyond the 120 s limit, so the series ends
  // at 105 s without waiting.
  EXPECT_EQ(starts(), (std::vector<double>{0, 5, 15, 45, 105}));
  EXPECT_TRUE(logged("reconnecting (attempt 5)"));
  EXPECT_TRUE(logged("gave up reconnecting (server_not_responding)"));
  EXPECT_EQ(notices(), (std::vector<ipc::Notice>{ipc::notice::GaveUp{
                           ipc::Problem::ServerNotResponding, no_handshake().text()}}));
  // The host keeps it for the stop that ends the tunnel: no answer carries it to the app.
  EXPECT_EQ(platform.gave_ups, (std::vector<std::pair<std::string, std::optional<ipc::Problem>>>{
                                   {no_handshake().text(), ipc::Problem::ServerNotResponding}}));
  EXPECT_EQ(platform.stops, 1);
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Disconnected{}));
  EXPECT_FALSE(owner->stored.wanted);
}

TEST_F(ReconnectSeries, WithTheKillSwitchOnItNeverGivesUp) {
  resume_series(true);
  advance(400s);

  // The pause stays at 60 s once it has got there: 105, 165, 225 and so on. The next start would
  // be at 405 s, just after the 400 s that passed.
  EXPECT_EQ(starts(), (std::vector<double>{0, 5, 15, 45, 105, 165, 225, 285, 345}));
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(owner->stored.wanted);
  EXPECT_EQ(platform.stops, 0);
  EXPECT_TRUE(std::holds_alternative<ts::Reconnecting>(owner->state));
}

// The fourth attempt starts at 45 s and fails after `lasting`; the next pause is 60 s.
TEST_F(ReconnectSeries, TheLimitIsOneHundredTwentySecondsExactly) {
  // What counts is when the next attempt would start: 45 + 15 + 60 is exactly 120 s and still
  // allowed, and a single nanosecond more is not.
  const struct {
    base::Clock::Duration lasting;
    bool continues;
  } cases[] = {{15s, true}, {15s + 1ns, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continues);
    // The fixture is taken down and set up by hand to give each case a fresh life cycle. The new
    // connector must be in place before resume_series, which already runs the first attempt.
    TearDown();
    SetUp();
    logs.clear();
    connector = std::make_shared<FakeConnector>(clock);
    connector->outcomes = {fails(no_handshake()), fails(no_handshake()), fails(no_handshake()),
                           fails(no_handshake(), c.lasting)};
    resume_series(false);
    // At 61 s the fourth attempt has failed but its pause is not over, so wanted shows that the
    // decision falls at the failure. By 121 s the fifth attempt, due at 120 s, has run if it was
    // allowed.
    advance(61s);
    EXPECT_EQ(owner->stored.wanted, c.continues);
    advance(60s);
    EXPECT_EQ(connector->calls.size(), c.continues ? 5u : 4u);
  }
}

TEST_F(LifeCycleTest, ARestartThatFailsBeginsASeries) {
  auto connection = live_connection(clock, "de-fra");
  connector->outcomes = {connects(connection)};
  start();
  network(Kind::Other);
  connect();

  // The only scripted outcome is used up, so this restart gets the connector's failing fallback.
  // As a connection had been up, the failure leads to a retry after the first pause of 5 s, not to
  // the end.
  ask(ipc::request::SetFilters{ipc::Filters{true, false, false}});  // a redo

  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Reconnecting{"de-fra", no_handshake().text()}));
  ASSERT_TRUE(owner->retry.has_value());
  EXPECT_EQ(owner->retry->attempt, 1u);
  EXPECT_EQ(owner->retry->due, clock.now() + 5s);
  EXPECT_EQ(interfaces->blocks, 1);  // before the kept connection was closed
  EXPECT_EQ(connection->closes, 1);
  EXPECT_EQ(connector->calls.at(1).request.ad_block_enabled, true);
}

TEST_F(LifeCycleTest, ANetworkBackWithinFiveSecondsLosesNothing) {
  auto connection = live_connection(clock, "de-fra");
  connector->outcomes = {connects(connection)};
  start();
  network(Kind::Other);
  connect();
  published();

  network(Kind::None);
  // An outage must last 5 s to count as a loss. The 10 s after the network's return show that the
  // pending check was dropped and does not fire late.
  advance(4s);
  network(Kind::SecuredWifi);
  advance(10s);

  EXPECT_FALSE(owner->offline_since.has_value());
  ASSERT_TRUE(owner->active.has_value());
  EXPECT_EQ(connection->closes, 0);
  EXPECT_EQ(connection->bumps, 2);
  EXPECT_FALSE(logged("the network is gone"));
}

TEST_F(LifeCycleTest, ALostNetworkWaitsAndTheRetryFiresWhenItReturns) {
  auto connection = live_connection(clock, "de-fra", "kept-key", vpn::Api::V1);
  Outcome hang = connects(connection);
  hang.until_cancelled = true;
  connector->outcomes = {connects(connection), hang};
  start();
  network(Kind::Other);
  connect();
  const auto began = clock.now();

  network(Kind::None);
  advance(3s);
  network(Kind::None);  // a second report keeps the first instant
  EXPECT_EQ(owner->offline_since, began);
  // That makes 5 s since the first report. Had the second one restarted the count, the loss would
  // come only at 8 s.
  advance(2s);

  EXPECT_TRUE(logged("the network is gone"));
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Reconnecting{"de-fra", "No network"}));
  EXPECT_EQ(connection->closes, 1);
  EXPECT_TRUE(connector->released.empty());
  ASSERT_TRUE(owner->issued.has_value());
  EXPECT_EQ(interfaces->blocks, 1);  // the kill switch is off, yet traffic stays blocked
  ASSERT_TRUE(owner->retry.has_value());
  EXPECT_TRUE(owner->retry->waiting_for_network);
  // While offline, the retry only looks for a network again every 3 s and makes no attempt.
  EXPECT_EQ(owner->retry->due, clock.now() + 3s);

  // The clock is now at 12 s. The checks at 8 s and 11 s found no network, so the next is due at
  // 14 s, which is 5 + 9.
  advance(7s);  // two re-checks without a network
  ASSERT_TRUE(owner->retry.has_value());
  EXPECT_EQ(owner->retry->due, began + 5s + 9s);
  EXPECT_EQ(connector->calls.size(), 1u);

  network(Kind::Other);
  EXPECT_TRUE(logged("the network is back: connecting"));
  EXPECT_TRUE(logged("reconnecting (attempt 2)"));
  ASSERT_TRUE(owner->attempt.has_value());
  // The series now begins at 11 s, the last check without a network, and not at the loss at 5 s.
  // Time spent offline thus does not use up the 120 s limit.
  EXPECT_EQ(owner->attempt->reconnect, Reconnect(reconnect::Series{2, began + 5s + 6s}));
  // The version one offer was kept through the outage, so its endpoints are tried before a new
  // peer is asked for.
  EXPECT_EQ(connector->calls.at(1).what, "try_endpoints");
}

TEST_F(LifeCycleTest, AnAttemptThatFailsWithoutANetworkWaitsForOne) {
  platform.sign_in_token = "token";
  start(settings_with(false), State{true, "de-fra"});  // no network reported yet

  EXPECT_TRUE(logged("no network: waiting for one before connecting"));
  ASSERT_TRUE(owner->retry.has_value());
  EXPECT_TRUE(owner->retry->waiting_for_network);
  EXPECT_EQ(owner->retry->attempt, 1u);
  // Five times the limit of a series passes, yet it neither ends nor calls the connector again,
  // because each check without a network moves the series' start forward.
  advance(600s);  // never gives up while offline
  EXPECT_TRUE(owner->stored.wanted);
  EXPECT_EQ(connector->calls.size(), 1u);
}

class HealthCheck : public LifeCycleTest {
 protected:
  // The second outcome hangs, so after a loss the reconnect attempt stays open and the state keeps
  // the reason for the loss.
  void connected() {
    Outcome hang = connects(connection);
    hang.until_cancelled = true;
    connector->outcomes = {connects(connection), hang};
    start();
    network(Kind::Other);
    connect();
    ASSERT_TRUE(owner->active.has_value());
  }
  std::shared_ptr<FakeConnection> connection = live_connection(clock, "de-fra");
};

TEST_F(HealthCheck, ThreeProbesWithoutReplyLoseTheConnection) {
  connected();
  connection->replies = false;
  // Health ticks come every 5 s, and a probe is sent only once the counter has stood still for 10
  // s.
  advance(5s);  // the counter has stood still for 5 s: no probe yet
  EXPECT_EQ(connection->pings, 0);
  advance(5s);
  EXPECT_EQ(connection->pings, 1);
  EXPECT_TRUE(logged("no reply through the tunnel (1 of 3)"));
  // Probes at 15 s and 20 s bring the count to three, and the third miss loses the connection.
  advance(10s);
  EXPECT_EQ(connection->pings, 3);

  EXPECT_TRUE(logged("connection lost: de-fra"));
  EXPECT_EQ(owner->state,
            ipc::TunnelState(ts::Reconnecting{"de-fra", "No reply through the VPN tunnel"}));
  EXPECT_EQ(connector->calls.size(), 2u);  // attempt 1 of the series, at once
}

TEST_F(HealthCheck, AReplyResetsTheMisses) {
  connected();
  connection->replies = false;
  // Probes at 10 s and 15 s both miss, which is one short of a loss.
  advance(15s);
  EXPECT_EQ(connection->health_.misses, 2u);
  connection->replies = true;
  advance(5s);
  EXPECT_EQ(connection->health_.misses, 0u);
  EXPECT_EQ(connection->pings, 3);
  advance(5s);  // the reply restarted the 10 s of standing still
  EXPECT_EQ(connection->pings, 3);
  // At the 30 s tick the counter would have stood still for 10 s again. The changed traffic
  // restarts that wait, so no fourth probe is sent.
  connection->traffic = Traffic{100, 0};
  advance(5s);
  EXPECT_EQ(connection->pings, 3);
  ASSERT_TRUE(owner->active.has_value());
}

TEST_F(HealthCheck, AProbeThatDoesNotReturnCountsAsMissedAfterTwoSeconds) {
  connected();
  advance(9s);
  // Switched on between ticks, so that the probe at 10 s is the one that hangs.
  runner->hang = true;
  advance(1s);  // the tick at 10 s probes, and the owner waits
  EXPECT_EQ(connection->health_.misses, 0u);
  // The miss is counted at exactly 2000 ms, so a probe still has its last millisecond to return.
  advance(1999ms);
  EXPECT_EQ(connection->health_.misses, 0u);
  advance(1ms);
  EXPECT_EQ(connection->health_.misses, 1u);
  EXPECT_TRUE(logged("no reply through the tunnel (1 of 3)"));
}

TEST_F(HealthCheck, AnEndedTransportOrAFailedReadingIsLostAtOnce) {
  const struct {
    std::function<void(FakeConnection&)> end;
    std::string_view logged;
  } cases[] = {
      {[](FakeConnection& c) { c.running_protocol = false; }, "the OpenVPN connection ended"},
      {[](FakeConnection& c) { c.running_stealth = false; }, "the Tessline connection ended"},
      {[](FakeConnection& c) { c.traffic.reset(); }, "checking the tunnel: the tunnel is closed"},
      {[](FakeConnection& c) {
         c.replies =
             qv::unexpected(vpn::Error(vpn::Error::Platform{"duplicating the interface: x"}));
         // Moves the start of the standstill back 10 s, so the next tick already probes and meets
         // the failing reply; otherwise that tick would send no probe.
         c.health_.since -= 10s;
       },
       "checking the tunnel: duplicating the interface: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    TearDown();
    SetUp();
    logs.clear();
    connector = std::make_shared<FakeConnector>(clock);
    // Must come before connected(), which hands this very object to the connector as its outcome.
    connection = live_connection(clock, "de-fra");
    connected();
    c.end(*connection);
    advance(5s);
    EXPECT_TRUE(logged(c.logged));
    EXPECT_EQ(connection->closes, 1);
    EXPECT_EQ(owner->state,
              ipc::TunnelState(ts::Reconnecting{"de-fra", "No reply through the VPN tunnel"}));
  }
}

TEST_F(HealthCheck, AnotherVpnAtTheLossEndsTheVpn) {
  connected();
  // Set after connecting, so it meets only the block made when the connection is lost. With the
  // VPN slot taken by another app a reconnect is pointless, so the state ends disconnected and the
  // peer is released, where an ordinary loss would keep it for reuse.
  interfaces->block_result = qv::unexpected(vpn::Error(vpn::Error::AnotherVpn{}));
  connection->running_protocol = false;
  advance(5s);
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Disconnected{}));
  EXPECT_FALSE(owner->active.has_value());
  EXPECT_EQ(connection->closes, 1);
  ASSERT_EQ(connector->released.size(), 1u);  // handed back, not kept
}

}  // namespace
}  // namespace qv::vpn_core::testing
