// Teardown: the keep rules of closing, handing peers back, the user's disconnect and the
// restore paths at start.

#include "life_cycle_test_support.hpp"

namespace qv::vpn_core::testing {
namespace {

namespace ts = ipc::tunnel_state;
using network::Kind;

// A kept key decides the peer's fate, not the close itself: the connection is closed once in each
// case. With no key to keep, or with a key other than the connection's, the peer goes back to the
// connector and the owner forgets it. With its own key it stays issued, so a later connect can
// still use it.
TEST_F(LifeCycleTest, CloseReleasesThePeerAsKeepSays) {
  const struct {
    std::optional<std::string> keep;
    bool released;
  } cases[] = {
      {std::nullopt, true},
      {std::string(), false},
      {std::string("own-key"), false},
      {std::string("other-key"), true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep.value_or("<none>"));
    // The connector is shared by the cases, so an uncleared list would carry one case's release
    // into the next count.
    connector->released.clear();
    auto connection = live_connection(clock, "de-fra", "own-key");
    owner->issued = IssuedPeer{connection->issued(), "token"};

    const vpn::Issued given =
        life().close(*owner, Active{connection, Intent{"token", "de-fra"}}, c.keep);
    // The inline runner does blocking work at once, but coroutines spawned on the context move
    // only when it is polled, so the counts are read after this.
    run();

    // The closed connection's peer is returned whether or not it was released.
    EXPECT_EQ(given.offer.public_key, "own-key");
    EXPECT_EQ(connection->closes, 1);
    EXPECT_EQ(connector->released.size(), c.released ? 1u : 0u);
    EXPECT_EQ(owner->issued.has_value(), !c.released);  // a released peer is forgotten
  }
}

// The times are counted from the first try: a wait of 2 s, then one of 5 s, gives 0, 2 and 7.
// After the third failure the release is given up.
TEST_F(LifeCycleTest, AFailingReleaseIsTriedAtZeroTwoAndSevenSeconds) {
  const auto failure = [] {
    return vpn::Result<void>(qv::unexpected(vpn::Error(vpn::Error::Platform{"refused"})));
  };
  // One failure more than the tries expected: a fourth try would fail as well and show up as a
  // fourth entry in `released`.
  connector->releases = {failure(), failure(), failure(), failure()};
  const auto began = clock.now();

  asio::co_spawn(context, release_peer(connector, clock, "token", vpn::Issued{}), asio::detached);
  run();
  // Goes 3 s past the last expected try, which leaves room for an unwanted one to appear.
  advance(10s);

  ASSERT_EQ(connector->released.size(), 3u);
  EXPECT_EQ(connector->released[0].second, began);
  EXPECT_EQ(connector->released[1].second, began + 2s);
  EXPECT_EQ(connector->released[2].second, began + 7s);
  // `logged` compares whole messages, so these two lines are distinct: the longer one belongs to a
  // failure that is followed by another try, the shorter one to the last.
  EXPECT_TRUE(logged("releasing the peer: refused; trying again"));
  EXPECT_TRUE(logged("releasing the peer: refused"));
  EXPECT_FALSE(logged("released the peer"));
}

TEST_F(LifeCycleTest, TheUsersDisconnectClosesReleasesAndStopsTheVpn) {
  auto connection = live_connection(clock, "de-fra", "live-key");
  connector->outcomes = {connects(connection)};
  start(settings_with(true), {}, Kind::Other);
  connect();
  // Drains the events of connecting, so that the list below holds just what the disconnect
  // published.
  published();

  auto answer = ask(ipc::request::Disconnect{});

  std::vector<ipc::TunnelState> states;
  for (auto& event : published()) {
    if (auto* changed = std::get_if<ipc::event::StateChanged>(&event)) {
      states.push_back(changed->state);
    }
  }
  EXPECT_EQ(states, (std::vector<ipc::TunnelState>{ts::Disconnecting{}, ts::Disconnected{}}));
  EXPECT_EQ(connection->closes, 1);
  ASSERT_EQ(connector->released.size(), 1u);
  EXPECT_EQ(connector->released[0].first, "live-key");
  EXPECT_FALSE(owner->issued.has_value());
  EXPECT_FALSE(owner->stored.wanted);
  EXPECT_EQ(platform.stops, 1);
  // Equality is exact because the virtual clock is not advanced in this test.
  EXPECT_EQ(owner->last_disconnect, clock.now());
  ASSERT_EQ(owner->history.size(), 1u);
  EXPECT_EQ(owner->history[0].locations, (std::vector<std::string>{"de-fra"}));
}

// A stop is answered only once the connection's engine is off: the system makes the next
// session's TUN device (of the same name) right after, which fails while the old one is held.
class SlowCloseTest : public LifeCycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowCloseTest, AStopIsAnsweredOnlyAfterTheCloseEnded) {
  auto connection = live_connection(clock, "de-fra", "live-key");
  connector->outcomes = {connects(connection)};
  start(settings_with(false), {}, Kind::Other);
  connect();
  // Set after the connect, whose own blocking work must run inline; from here on work queues until
  // the test runs it.
  runner->defer = true;

  auto [done, stopped] = base::make_one_shot<void>();
  send(Job{Job::Stop{std::move(done), GetParam()}});
  // With the close still queued, neither the answer nor the close may have happened.
  EXPECT_FALSE(stopped.try_receive().has_value());
  EXPECT_EQ(connection->closes, 0);

  // Other blocking work may end first; the answer still waits for the close.
  bool answered = false;
  // One piece of work is run per round, newest first, and the answer is looked for after each, so
  // the round in which it arrives shows whether the close had already ended.
  while (!answered && runner->run_latest()) {
    run();
    answered = stopped.try_receive().has_value();
    if (answered) {
      EXPECT_EQ(connection->closes, 1) << "answered before the close ended";
    }
  }
  // The loop also ends when no deferred work is left; a stop that was never answered fails here.
  EXPECT_TRUE(answered);
  EXPECT_FALSE(owner->active.has_value());
}

// The two values are the stop's `by_user` flag: false for the system's stop, true for the user's.
INSTANTIATE_TEST_SUITE_P(BySystemAndByUser, SlowCloseTest, ::testing::Bool());

// The process may end as soon as the system's stop is answered, so that stop waits for the
// peer's release, though not past its bound. The user's disconnect leaves the release running.
struct StopRelease {
  const char* name;
  bool by_user;
  // Virtual time the fake connector waits before its release answers.
  base::Clock::Duration release_takes;
  // Virtual time from sending the stop to its answer.
  base::Clock::Duration answered_after;
  // Whether the release had been logged as done when the answer came.
  bool released_by_then;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const StopRelease& c, std::ostream* os) {
  *os << c.name;
}

class StopReleaseTest : public LifeCycleTest, public ::testing::WithParamInterface<StopRelease> {};

// Time moves in steps of 100 ms until the answer comes, so the expected times must be multiples of
// that. A stop still unanswered after 10 s leaves the loop and fails the time check.
TEST_P(StopReleaseTest, TheStopIsAnsweredAfterTheReleaseOrAtItsBound) {
  const StopRelease& c = GetParam();
  auto connection = live_connection(clock, "de-fra", "live-key");
  connector->outcomes = {connects(connection)};
  connector->release_takes = c.release_takes;
  start(settings_with(false), {}, Kind::Other);
  connect();

  const auto began = clock.now();
  auto [done, stopped] = base::make_one_shot<void>();
  send(Job{Job::Stop{std::move(done), c.by_user}});
  while (!stopped.try_receive().has_value() && clock.now() - began < 10s) advance(100ms);

  EXPECT_EQ(clock.now() - began, c.answered_after);
  // The fake records a release when it is called, not when it answers, so even one that takes an
  // hour counts here.
  ASSERT_EQ(connector->released.size(), 1u);
  EXPECT_EQ(logged("released the peer"), c.released_by_then);
  EXPECT_EQ(logged("the stop goes on without the peer's release: not done in 4 s"),
            !c.by_user && !c.released_by_then);
}

// One hour lies far beyond the loop's 10 s, so such a release does not end within the test. A
// release of 3 s sets the answer time itself, while the hour-long one is cut off at the bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopReleaseTest,
    ::testing::Values(StopRelease{"ReleaseAnsweredAtOnce", false, 0s, 0s, true},
                      StopRelease{"ReleaseAnsweredLate", false, 3s, 3s, true},
                      StopRelease{"ReleaseNeverAnswered", false, 1h, kStopReleaseBound, false},
                      StopRelease{"UsersDisconnect", true, 1h, 0s, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored state says wanted, so the start itself blocks first and then connects, with the token
// from the platform and the location from the state.
TEST_F(LifeCycleTest, ResumeWithTheKillSwitchBlocksAndReconnects) {
  platform.sign_in_token = "token";
  Outcome hang = fails(no_handshake());
  // Keeps the attempt open until it is cancelled; a quick failure would move the owner on from
  // Connecting before the checks.
  hang.until_cancelled = true;
  connector->outcomes = {hang};
  start(settings_with(true), State{true, "de-fra"}, Kind::Other);

  EXPECT_TRUE(logged("the VPN was wanted when the last process ended"));
  EXPECT_EQ(interfaces->blocks, 1);
  EXPECT_EQ(platform.shown, (std::vector<ipc::TunnelState>{
                                ts::Blocked{"The VPN connection ended without being disconnected"},
                                ts::Connecting{"de-fra"}}));
  ASSERT_TRUE(owner->attempt.has_value());
  EXPECT_EQ(owner->attempt->intent, (Intent{"token", "de-fra"}));
}

// Without a token no attempt starts, yet the stored wish survives.
TEST_F(LifeCycleTest, ResumeWithoutATokenOnlyLogsWhy) {
  start(settings_with(false), State{true, std::nullopt});
  EXPECT_TRUE(logged("resuming: not connecting: sign-in token MISSING, previous location NONE"));
  EXPECT_FALSE(owner->attempt.has_value());
  EXPECT_TRUE(owner->stored.wanted);
}

// The stored state is not wanted, so the start alone connects nothing and the attempt comes from
// the job. The configured target wins over the stored location and replaces it: de-fra becomes
// ch-zrh.
TEST_F(LifeCycleTest, SystemStartConnectsToTheAutoConnectTarget) {
  platform.sign_in_token = "token";
  ipc::Settings settings = settings_with(false);
  settings.auto_connect_target = ipc::auto_connect_target::Location{"ch-zrh"};
  Outcome hang = fails(no_handshake());
  hang.until_cancelled = true;
  connector->outcomes = {hang};
  start(settings, State{false, "de-fra"}, Kind::Other);

  send(Job{Job::SystemStart{}});
  EXPECT_TRUE(owner->stored.wanted);
  EXPECT_EQ(owner->stored.location, "ch-zrh");
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Connecting{"ch-zrh"}));

  send(Job{Job::SystemStart{}});  // an attempt runs: nothing happens
  EXPECT_EQ(connector->calls.size(), 1u);
}

TEST_F(LifeCycleTest, SystemStartWithNothingToConnectEndsDisconnected) {
  start(settings_with(false), State{false, "de-fra"}, Kind::Other);  // no token
  send(Job{Job::SystemStart{}});
  EXPECT_FALSE(owner->stored.wanted);
  EXPECT_EQ(platform.stops, 1);
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Disconnected{}));
}

// Three calls give two events, as the repeated Connecting is dropped. Disconnected is published as
// an event but not passed to the platform to show.
TEST_F(LifeCycleTest, AnEqualStateIsDroppedAndDisconnectedIsNeverShown) {
  start();
  owner->set_state(ts::Connecting{"de-fra"});
  owner->set_state(ts::Connecting{"de-fra"});
  owner->set_state(ts::Disconnected{});
  EXPECT_EQ(published().size(), 2u);
  EXPECT_EQ(platform.shown, (std::vector<ipc::TunnelState>{ts::Connecting{"de-fra"}}));
}

// Settings equal to the current ones cause neither a log line nor an event.
TEST_F(LifeCycleTest, AdoptChangesOnlyDifferentSettings) {
  start();
  send(Job{Job::Adopt{settings_with(false)}});
  EXPECT_FALSE(logged("the app's settings adopted at the start"));
  EXPECT_TRUE(published().empty());

  send(Job{Job::Adopt{settings_with(true)}});
  EXPECT_TRUE(logged("the app's settings adopted at the start"));
  EXPECT_TRUE(owner->settings.kill_switch);
}

}  // namespace
}  // namespace qv::vpn_core::testing
