// Attempts: the first connect's failures, permanent refusals, stopping an attempt that had
// connected, reuse of the last peer and the problem codes.

#include "life_cycle_test_support.hpp"
#include "qv/json/codec.hpp"

namespace qv::vpn_core::testing {
namespace {

namespace ts = ipc::tunnel_state;
using network::Kind;

// Reads the reply without waiting, so an unanswered connect shows up as a marker text in the
// comparison and cannot hang the test.
std::string answer_text(base::OneShotReceiver<ipc::Response>& answer) {
  auto got = answer.try_receive();
  if (!got) return "<no answer>";
  return json::to_compact(*got);
}

// Being offline changes the code for a failed request, a cancelled attempt and a stealth reset,
// from ServerUnreachable to NoNetwork. An unexpected answer or a missing handshake keeps its code,
// since the first proves that something replied and the second has its own meaning. The protocol
// name is matched by exact case: "OpenVPN" gives OpenVpnFailed, "openvpn" gives Ikev2Failed.
TEST(ProblemOf, MapsEachErrorToItsCode) {
  using E = vpn::Error;
  using P = ipc::Problem;
  const api::ApiError request_failed = api::ApiError::request_failed("timed out");
  const struct {
    vpn::Error error;
    bool online;
    ipc::Problem problem;
  } cases[] = {
      {E::Setup{"x"}, true, P::ServerNotResponding},
      {E::RequiresV2{"Tessline"}, true, P::ProtocolRequiresV2},
      {E::ProtocolFailed{"OpenVPN", "x"}, true, P::OpenVpnFailed},
      {E::ProtocolFailed{"IKEv2", "x"}, true, P::Ikev2Failed},
      {E::ProtocolFailed{"openvpn", "x"}, true, P::Ikev2Failed},
      {http_error(400), true, P::LocationUnavailable},
      {http_error(503), true, P::LocationUnavailable},
      {http_error(401), true, P::SignInRefused},
      {http_error(403), true, P::SignInRefused},
      {http_error(404), true, P::ServerUnreachable},
      {E::Middleware{request_failed}, true, P::ServerUnreachable},
      {E::Middleware{request_failed}, false, P::NoNetwork},
      {E::Middleware{api::ApiError::unexpected_answer("x")}, false, P::ServerUnreachable},
      {E::Tunnel{tunnel::Error::NotRunning{}}, true, P::ThisPc},
      {E::NoEndpoint{}, true, P::LocationUnavailable},
      {E::InvalidField{"address", "x"}, true, P::LocationUnavailable},
      {E::NoStealth{}, true, P::LocationUnavailable},
      {no_handshake(), false, P::ServerNotResponding},
      {E::Cancelled{}, true, P::ServerUnreachable},
      {E::Cancelled{}, false, P::NoNetwork},
      {E::NoNetwork{}, true, P::NoNetwork},
      {E::Stealth{{"reset"}}, true, P::ServerUnreachable},
      {E::Stealth{{"reset"}}, false, P::NoNetwork},
      {E::WireGuardFailed{"x"}, true, P::WireGuardFailed},
      {E::StealthFailed{"x"}, true, P::StealthFailed},
      {E::AllFailed{"a", "b"}, true, P::ServerNotResponding},
      {E::Platform{"x"}, true, P::ThisPc},
      {E::AnotherVpn{}, true, P::ThisPc},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem_of(c.error, c.online), c.problem) << c.error.text() << " " << c.online;
  }
}

struct FirstFailure {
  const char* name;
  bool kill_switch;
  vpn::Error error;
  // Spelled as in the JSON answer and the log line, not as the enum's name.
  std::string problem;
  std::string_view kind;  // "permanent" or "temporary"
  bool blocked;           // the state ends blocked and the VPN stays wanted
};

class FirstConnectFailure : public LifeCycleTest,
                            public ::testing::WithParamInterface<FirstFailure> {};

TEST_P(FirstConnectFailure, AnswersTheAppAndEndsAsTheKillSwitchSays) {
  const FirstFailure& c = GetParam();
  connector->fallback = fails(c.error);
  start(settings_with(c.kill_switch));
  // Puts the life cycle online before the connect, so the failure is not taken for a missing
  // network.
  network(Kind::Other);

  auto answer = connect();

  const std::string text = c.error.text();
  // The expected JSON is joined from plain pieces, so a new case's error text must hold nothing
  // that JSON would escape.
  EXPECT_EQ(answer_text(answer),
            R"({"type":"error","message":")" + text + R"(","problem":")" + c.problem + R"("})");
  ASSERT_EQ(platform.refusals.size(), 1u);
  EXPECT_EQ(platform.refusals[0].first, text);
  EXPECT_TRUE(
      logged(fmt::format("connection attempt failed ({}, {}): {}", c.problem, c.kind, text)));
  EXPECT_TRUE(notices().empty());  // a first connect never gives up with a notice
  EXPECT_EQ(owner->stored.wanted, c.blocked);
  // This differs from kill_switch in one case: a 401 with the switch on blocks once for the
  // connect, yet ends disconnected, with one stop and the VPN no longer wanted.
  if (c.blocked) {
    // The block names the cause, as the app's answer does.
    EXPECT_EQ(json::to_compact(owner->state), R"({"type":"blocked","reason":"Could not connect: )" +
                                                  text + R"(","problem":")" + c.problem + R"("})");
    EXPECT_EQ(platform.stops, 0);
    EXPECT_TRUE(logged("the user's connect failed: blocked (kill switch)"));
  } else {
    EXPECT_EQ(owner->state, ipc::TunnelState(ts::Disconnected{}));
    EXPECT_EQ(platform.stops, 1);
  }
  EXPECT_EQ(interfaces->blocks, c.kill_switch ? 1 : 0);  // only the connect's own block
  EXPECT_FALSE(owner->retry.has_value());
  // Longer than the 60 s pause and the 120 s limit of a reconnect series, so a retry set by
  // mistake would show up as a second call.
  advance(300s);
  EXPECT_EQ(connector->calls.size(), 1u);  // nothing retries
}

// The switch decides the end only for temporary errors. A 401 would be refused again however often
// it was tried, so it ends the VPN; a 402 counts as temporary and stays blocked.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstConnectFailure,
    ::testing::Values(FirstFailure{"NoHandshakeKillSwitchOff", false, no_handshake(),
                                   "server_not_responding", "temporary", false},
                      FirstFailure{"NoHandshakeKillSwitchOn", true, no_handshake(),
                                   "server_not_responding", "temporary", true},
                      FirstFailure{"Http401IsPermanentEvenWithTheKillSwitch", true, http_error(401),
                                   "sign_in_refused", "permanent", false},
                      FirstFailure{"Http402IsTemporary", true, http_error(402),
                                   "server_unreachable", "temporary", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifeCycleTest, APermanentRefusalOfAReconnectGivesUpWithANotice) {
  platform.sign_in_token = "token";
  connector->fallback = fails(http_error(401));
  // A token together with a wanted state and a location makes start() itself begin connecting, so
  // no app request is waiting for an answer. The failure therefore goes out as a notice, and
  // refusals stays empty.
  start(settings_with(true), State{true, "de-fra"});  // resumed: a reconnect series

  const std::string text = http_error(401).text();
  EXPECT_EQ(notices(),
            (std::vector<ipc::Notice>{ipc::notice::GaveUp{ipc::Problem::SignInRefused, text}}));
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Disconnected{}));
  EXPECT_FALSE(owner->stored.wanted);
  EXPECT_EQ(platform.stops, 1);
  EXPECT_TRUE(platform.refusals.empty());  // nobody asked
}

TEST_F(LifeCycleTest, AnotherVpnEndsTheVpnEvenWithAChosenTransport) {
  platform.sign_in_token = "token";
  // The next test shows a chosen transport's failure being reworded as that protocol's own. This
  // error must pass through unchanged, or the problem would no longer be ThisPc and the text would
  // not name the other VPN app.
  connector->fallback = fails(vpn::Error::AnotherVpn{});
  ipc::Settings settings = settings_with(false);
  settings.transport_mode = ipc::TransportMode::WireGuard;
  start(settings, State{true, "de-fra"});

  EXPECT_EQ(connector->calls.at(0).phase.kind, vpn::PolicyKind::ChosenWireGuard);
  EXPECT_EQ(notices(), (std::vector<ipc::Notice>{ipc::notice::GaveUp{
                           ipc::Problem::ThisPc, "Another VPN app is active"}}));
  EXPECT_TRUE(logged("another VPN app holds the VPN slot"));
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Disconnected{}));
  EXPECT_FALSE(owner->retry.has_value());
}

TEST_F(LifeCycleTest, AChosenTransportsFailurePointsAtAutomatic) {
  const vpn::Error engine = vpn::Error::Setup{"protocol attempt timed out"};
  connector->fallback = fails(engine);
  ipc::Settings settings = settings_with(false);
  settings.transport_mode = ipc::TransportMode::OpenVpn;
  settings.openvpn_transport = ipc::OpenVpnTransport::Tcp;
  start(settings);

  auto answer = connect();

  EXPECT_EQ(connector->calls.at(0).phase,
            (vpn::TransportPolicy{vpn::PolicyKind::ChosenOpenVpn, 2}));
  // The engine's Setup error alone would map to server_not_responding. Wrapped with the name
  // "OpenVPN" it maps to open_vpn_failed, which tells the user that the chosen transport is at
  // fault.
  const vpn::Error shown = vpn::Error::ProtocolFailed{"OpenVPN", engine.text()};
  EXPECT_EQ(answer_text(answer),
            R"({"type":"error","message":")" + shown.text() + R"(","problem":"open_vpn_failed"})");
}

TEST_F(LifeCycleTest, AnAutomaticAttemptRunsThePhasesAndSucceedsOnALaterOne) {
  auto connection = live_connection(clock, "de-fra");
  const auto failed = [] {
    return Outcome{qv::unexpected(vpn::Failure{no_handshake(), "timed out", "nothing"})};
  };
  // Outcomes are used up in order, one for each connector call: WireGuard and OpenVPN over UDP
  // fail, and OpenVPN over TCP connects. The app gets a single answer, after the last of them.
  connector->outcomes = {failed(), failed(), connects(connection)};
  start();

  auto answer = connect();

  ASSERT_EQ(connector->calls.size(), 3u);
  EXPECT_EQ(connector->calls[0].phase.kind, vpn::PolicyKind::WireGuard);
  EXPECT_EQ(connector->calls[1].phase.kind, vpn::PolicyKind::OpenVpnUdp);
  EXPECT_EQ(connector->calls[2].phase.kind, vpn::PolicyKind::OpenVpnTcp);
  ipc::ConnectionInfo info;
  info.location = "de-fra";
  info.server = "server-1";
  info.server_endpoint = "192.0.2.1:51820";
  info.internal_ipv4 = "10.2.0.2";
  info.dns_servers = {"10.2.0.1", "10.2.0.3"};
  // The virtual clock has not moved since the attempt, so the time read here equals the one stored
  // when the connection came up.
  info.connected_at = clock.unix_seconds();
  EXPECT_EQ(owner->state, ipc::TunnelState(ts::Connected{info}));
  EXPECT_EQ(answer_text(answer),
            json::to_compact(ipc::Response(ipc::response::State{ts::Connected{info}})));
  // The offer outlives the attempt because a later reconnect may reuse its peer.
  ASSERT_TRUE(owner->issued.has_value());
  EXPECT_EQ(owner->issued->token, "token");
  EXPECT_EQ(owner->stored.location, "de-fra");
  EXPECT_FALSE(life().binding().bound());
}

// A connection that comes up during its own cancellation is not thrown away. It carries traffic as
// the replaced one until the next location is up, and only then is it closed and its peer
// released.
TEST_F(LifeCycleTest, StoppingAnAttemptThatConnectedKeepsItUntilReplaced) {
  auto first = live_connection(clock, "de-fra", "first-key");
  Outcome late = connects(first);
  late.until_cancelled = true;  // it connects just as the stop arrives
  auto second = live_connection(clock, "nl-ams", "second-key");
  connector->outcomes = {late, connects(second)};
  start(settings_with(true));

  auto first_answer = connect("de-fra");
  // This second connect is what cancels the first, and so lets the late outcome finish. The first
  // caller is still told of a cancellation, although its connection did come up.
  auto second_answer = connect("nl-ams");

  EXPECT_EQ(answer_text(first_answer),
            R"({"type":"error","message":"the connection attempt was cancelled","problem":null})");
  // The one block belongs to the first connect, made when no connection existed yet.
  EXPECT_EQ(interfaces->blocks, 1);  // the kept connection carried the traffic meanwhile
  ASSERT_TRUE(owner->active.has_value());
  EXPECT_EQ(owner->active->connection, second);
  EXPECT_FALSE(owner->replaced.has_value());
  // One close and one release: a second of either would mean that both the replacement and the
  // cancelled attempt had cleaned up the same connection.
  EXPECT_EQ(first->closes, 1);
  ASSERT_EQ(connector->released.size(), 1u);
  EXPECT_EQ(connector->released[0].first, "first-key");
}

TEST_F(LifeCycleTest, ARedoDuringAnAttemptCarriesTheAppsReplyToTheNewAttempt) {
  Outcome hang = fails(no_handshake());
  hang.until_cancelled = true;
  auto connection = live_connection(clock, "de-fra");
  connector->outcomes = {hang, connects(connection)};
  start();

  auto answer = connect();
  // The change of filters cancels the hanging attempt and starts another with the new filters. The
  // app asked only once and knows nothing of the restart, so its pending reply must move along and
  // end as a state, not as a cancellation.
  ask(ipc::request::SetFilters{ipc::Filters{false, true, false}});

  ASSERT_EQ(connector->calls.size(), 2u);
  // The second of the three filter flags is the anti-malware one, so this shows that the new
  // attempt was built from the changed settings.
  EXPECT_TRUE(connector->calls[1].request.anti_malware_enabled);
  auto got = answer.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<ipc::response::State>(*got));
}

TEST_F(LifeCycleTest, AFailedBlockKeepsTheReplacedConnectionUp) {
  auto first = live_connection(clock, "de-fra", "first-key");
  connector->outcomes = {connects(first)};
  start(settings_with(true), {}, Kind::Other);
  connect("de-fra");
  // Set only after the first connection is up, so that the first connect's own block succeeds and
  // just the one after the failed replacement is refused.
  interfaces->block_result = qv::unexpected(vpn::Error(vpn::Error::Platform{"no route"}));

  connect("nl-ams");  // fails with the fallback's temporary error

  EXPECT_TRUE(logged("blocking after a failed replacement: no route"));
  // Closing the old connection with no block in place could let traffic out around the VPN, so it
  // is held open although the state already says blocked. The disconnect below is what finally
  // closes it.
  ASSERT_TRUE(owner->replaced.has_value());
  EXPECT_EQ(owner->replaced->connection, first);
  EXPECT_EQ(first->closes, 0);
  EXPECT_TRUE(std::holds_alternative<ts::Blocked>(owner->state));

  ask(ipc::request::Disconnect{});
  EXPECT_EQ(first->closes, 1);
}

struct Reuse {
  const char* name;
  vpn::Api api;
  bool filter_changed;
  // The connector calls expected after the first connect, in order.
  std::vector<std::string> calls;
};

class ReuseOfTheLastPeer : public LifeCycleTest, public ::testing::WithParamInterface<Reuse> {};

TEST_P(ReuseOfTheLastPeer, AfterALostConnection) {
  const Reuse& c = GetParam();
  auto connection = live_connection(clock, "de-fra", "old-key", c.api);
  // The second and third outcomes hang, so the checks see the series' first attempt still under
  // way, with its peer not yet given up.
  Outcome hang = connects(connection);
  hang.until_cancelled = true;
  connector->outcomes = {connects(connection), hang, hang};
  start();
  network(Kind::Other);
  connect();
  ASSERT_TRUE(owner->active.has_value());
  // Written straight into the settings, because asking for new filters would start a redo and
  // replace the connection before it could be lost.
  if (c.filter_changed) owner->settings.filters.ad_block = true;

  // The next 5 s health tick finds the protocol ended and starts the first attempt of the series
  // at once, with no pause.
  connection->running_protocol = false;
  advance(5s);

  EXPECT_EQ(owner->state,
            ipc::TunnelState(ts::Reconnecting{"de-fra", "No reply through the VPN tunnel"}));
  EXPECT_TRUE(connector->released.empty());  // the peer is kept for reuse
  // One is added for the connect that made the connection, which is also why the loop reads from
  // index i + 1.
  ASSERT_EQ(connector->calls.size(), c.calls.size() + 1);
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    const auto& call = connector->calls[i + 1];
    EXPECT_EQ(call.what, c.calls[i]);
    ASSERT_TRUE(call.old.has_value());  // the kept peer goes to the connector either way
    EXPECT_EQ(call.old->offer.public_key, "old-key");
  }
  EXPECT_EQ(connector->calls.back().request.ad_block_enabled, c.filter_changed);
}

// Only a version one offer with unchanged filters is tried again through try_endpoints. A changed
// filter or a version two offer goes straight to connect_phase for a new peer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseOfTheLastPeer,
    ::testing::Values(
        Reuse{"VersionOneOfferIsTriedAgain", vpn::Api::V1, false, {"try_endpoints"}},
        Reuse{"ChangedFilterAsksForANewPeer", vpn::Api::V1, true, {"connect_phase"}},
        Reuse{"VersionTwoOfferAsksForANewPeer", vpn::Api::V2, false, {"connect_phase"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifeCycleTest, AFailedReuseGoesOnWithThePhases) {
  auto connection = live_connection(clock, "de-fra", "old-key", vpn::Api::V1);
  auto next = live_connection(clock, "de-fra", "new-key");
  connector->outcomes = {connects(connection), fails(no_handshake()), connects(next)};
  start();
  network(Kind::Other);
  connect();

  connection->running_protocol = false;
  // The loss is found at the 5 s tick, and a retry would wait another 5 s. Seeing all three calls
  // now shows that the phases follow the failed reuse within the same attempt.
  advance(5s);

  EXPECT_EQ(connector->call_names(),
            (std::vector<std::string>{"connect_phase", "try_endpoints", "connect_phase"}));
  EXPECT_TRUE(logged("no endpoint of the last configuration answers: " + no_handshake().text()));
  ASSERT_TRUE(connector->calls[2].old.has_value());  // replaced by the new offer's peer
  EXPECT_EQ(connector->calls[2].old->offer.public_key, "old-key");
  ASSERT_TRUE(owner->active.has_value());
  EXPECT_EQ(owner->active->connection, next);
}

}  // namespace
}  // namespace qv::vpn_core::testing
