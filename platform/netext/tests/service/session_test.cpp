// The tunnel's sessions through the service's socket: starts and their completions, stops and
// their reasons, time limits, messages, settings and reasserting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

using ::testing::ElementsAre;
using Kind = ProviderCall::Kind;

// The tests that end a session with an error hand this value in on the provider's side and compare
// it with the last_error a client reads, so it must come through the socket equal to what went in.
const ProviderError kKeyRefused{"Quorvel.Tunnel", 7, "the server refused the key"};

TEST_F(ServiceTest, StartConnectsWhenTheProviderCompletes) {
  auto follower = follow();
  // With no configuration saved yet, the follower's first report is Invalid and carries no error.
  EXPECT_EQ(expect_status(*follower, VpnStatus::Invalid).last_error, std::nullopt);
  const nlohmann::json options = {{"connect", {{"location", "se"}, {"token", "t0k"}}}};
  start_tunnel(options);
  // Plain next() calls pin the exact sequence: saving gives Disconnected, starting gives
  // Connecting, and no other report may come between them.
  EXPECT_EQ(follower->next()->status, VpnStatus::Disconnected);  // the saved configuration
  EXPECT_EQ(follower->next()->status, VpnStatus::Connecting);

  auto calls = probe_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::Start);
  EXPECT_EQ(calls[0].options, options);
  // The provider gets its input by two ways: the options come with the start call, while the
  // provider configuration is read from the system object and comes from what was saved.
  EXPECT_EQ(probe_->system()->provider_configuration(),
            packet_tunnel_configuration().provider_configuration);
  EXPECT_EQ(network_->created, 1);

  // The session stays in Connecting until the provider calls back, so this completion is what
  // moves it to Connected.
  probe_->complete_start();
  EXPECT_EQ(follower->next()->status, VpnStatus::Connected);
  EXPECT_EQ(client_.status()->status, VpnStatus::Connected);
}

TEST_F(ServiceTest, StartWithoutOptionsHandsNone) {
  start_tunnel();
  EXPECT_EQ(probe_->calls().at(0).options, std::nullopt);
}

// A provider that reports a failed start is taken as already ended: the status goes to
// Disconnected, the network is destroyed, and no Stop call is added to the one Start.
TEST_F(ServiceTest, StartErrorEndsTheSessionWithoutStoppingTheProvider) {
  auto follower = follow();
  start_tunnel();
  expect_status(*follower, VpnStatus::Connecting);
  probe_->complete_start(kKeyRefused);
  EXPECT_EQ(expect_status(*follower, VpnStatus::Disconnected).last_error, kKeyRefused);
  EXPECT_EQ(probe_->calls().size(), 1u);  // the start only
  EXPECT_EQ(network_->destroyed, 1);
  // Once the session is over, a message is refused with the same text as one sent before any
  // session existed.
  EXPECT_THAT(client_.send_message(std::vector<std::uint8_t>{1}),
              ::testing::Eq(unexpected(std::string("not connected to the VPN service"))));
}

TEST_F(ServiceTest, StartThatNeverCompletesIsStoppedAsFailed) {
  auto follower = follow();
  start_tunnel();
  expect_status(*follower, VpnStatus::Connecting);
  // Time is moved by hand, 59 + 1 = 60 seconds in all, by which point the start must have been
  // given up.
  clock_.advance(std::chrono::seconds(59));
  clock_.advance(std::chrono::seconds(1));
  // Unlike a start that fails by itself, one that runs out of time leaves a provider still at
  // work, so the session passes through Disconnecting while the provider is told to stop.
  expect_status(*follower, VpnStatus::Disconnecting);
  const auto report = expect_status(*follower, VpnStatus::Disconnected);
  ASSERT_TRUE(report.last_error);
  EXPECT_EQ(report.last_error->message, "the tunnel did not start in time");
  const auto calls = probe_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, Kind::Stop);
  EXPECT_EQ(calls[1].reason, StopReason::ProviderFailed);
  // A completion that comes after the session ended changes nothing.
  probe_->complete_start();
  EXPECT_EQ(client_.status()->status, VpnStatus::Disconnected);
}

// Runs each way of ending a connected session through the same steps and checks that it gives
// exactly one Stop with its own reason. The reason goes to the provider and last_error to the
// client, and they are independent: a cancel with an error sets both, a client stop sets only the
// reason.
TEST_F(ServiceTest, StopReasons) {
  struct Case {
    std::string name;
    std::function<void()> act;
    StopReason reason;
    std::optional<ProviderError> last_error;
  };
  const std::vector<Case> cases = {
      {"client stop", [this] { ASSERT_TRUE(client_.stop()); }, StopReason::UserInitiated,
       std::nullopt},
      {"cancel with an error", [this] { probe_->system()->cancel_tunnel(kKeyRefused); },
       StopReason::ProviderFailed, kKeyRefused},
      {"cancel without an error", [this] { probe_->system()->cancel_tunnel(std::nullopt); },
       StopReason::None, std::nullopt},
      {"configuration removed", [this] { ASSERT_TRUE(client_.remove_configuration()); },
       StopReason::ConfigurationRemoved, std::nullopt},
      {"configuration disabled",
       [this] {
         auto disabled = packet_tunnel_configuration();
         disabled.enabled = false;
         ASSERT_TRUE(client_.save_configuration(disabled));
       },
       StopReason::ConfigurationDisabled, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto follower = connect();
    // The probe's calls pile up over the cases, so each case counts from here. connect() has
    // already added its Start, which leaves the Stop as the one new call.
    const std::size_t before = probe_->calls().size();
    c.act();
    expect_status(*follower, VpnStatus::Disconnecting);
    const auto report = follower->next();
    ASSERT_TRUE(report);
    // The status after Disconnecting is left open, because the cases leave different things
    // behind: a usable configuration, none at all, or a disabled one.
    EXPECT_NE(report->status, VpnStatus::Connected);
    EXPECT_EQ(report->last_error, c.last_error);
    const auto calls = probe_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().kind, Kind::Stop);
    EXPECT_EQ(calls.back().reason, c.reason);
  }
  // Over all the cases together, every network that was made must also have been destroyed.
  EXPECT_EQ(network_->created, network_->destroyed);
}

TEST_F(ServiceTest, StopThatNeverCompletesEndsWithinItsBound) {
  // The provider now keeps its stop completion back, so only the service's own time limit can end
  // the session.
  probe_->complete_stops = false;
  auto follower = connect();
  ASSERT_TRUE(client_.stop());
  expect_status(*follower, VpnStatus::Disconnecting);
  // After 30 seconds the session ends without the provider's answer, and the network is destroyed
  // all the same.
  clock_.advance(std::chrono::seconds(30));
  expect_status(*follower, VpnStatus::Disconnected);
  EXPECT_EQ(network_->destroyed, 1);
  probe_->complete_stop();  // late: ignored
  EXPECT_EQ(client_.status()->status, VpnStatus::Disconnected);
}

// A start during a running session makes no new provider. The existing one gets a second Start
// with the new options, and the status remains Connected while that start is pending.
TEST_F(ServiceTest, SecondStartStartsTheSameProviderAgain) {
  auto follower = connect();
  auto changed = packet_tunnel_configuration();
  changed.provider_configuration = {{"settings", R"({"protocol":"openvpn"})"}};
  ASSERT_TRUE(client_.save_configuration(changed));
  // Saving during a session changes what the running provider reads from its system object, with
  // no restart needed.
  EXPECT_EQ(probe_->system()->provider_configuration(), changed.provider_configuration);
  const nlohmann::json options = {{"start_id", "x"}};
  ASSERT_TRUE(client_.start(options));
  // Waits for the second call to be recorded, since a successful answer to the client does not by
  // itself show that the provider has been called.
  const auto calls = probe_->wait_for_calls(2);
  EXPECT_EQ(probe_->providers_made(), 1);
  EXPECT_EQ(calls.at(1).kind, Kind::Start);
  EXPECT_EQ(calls.at(1).options, options);
  EXPECT_EQ(client_.status()->status, VpnStatus::Connected);
  // Its failure ends the session like a first start's.
  probe_->complete_start(kKeyRefused);
  EXPECT_EQ(expect_status(*follower, VpnStatus::Disconnected).last_error, kKeyRefused);
}

TEST_F(ServiceTest, StartNeedsAnEnabledConfiguration) {
  EXPECT_EQ(client_.start(std::nullopt), unexpected(std::string("no VPN configuration")));
  auto disabled = packet_tunnel_configuration();
  disabled.enabled = false;
  ASSERT_TRUE(client_.save_configuration(disabled));
  EXPECT_EQ(client_.start(std::nullopt),
            unexpected(std::string("the VPN configuration is disabled")));
  // Both refusals come before a provider is made, so a start that is not allowed has nothing to
  // undo.
  EXPECT_EQ(probe_->providers_made(), 0);
}

TEST_F(ServiceTest, AppMessagesReachTheProviderOnlyWhileConnected) {
  // The newline, the zero byte and 0xff show that messages travel as raw bytes: neither a line
  // end, a terminator nor invalid UTF-8 may cut or change them.
  const std::vector<std::uint8_t> request = {'{', '}', '\n', 0, 0xff};
  EXPECT_EQ(client_.send_message(request),
            unexpected(std::string("not connected to the VPN service")));
  auto follower = connect();
  // The handler answers in three ways: 'n' calls the completion with no data, 'd' lets it be
  // destroyed uncalled, and other data comes back reversed. The client must see no reply in both
  // of the first two cases and must not wait forever on the dropped one.
  probe_->set_on_message(
      [](std::vector<std::uint8_t> data, std::optional<MessageCompletion> reply) {
        if (data == std::vector<std::uint8_t>{'n'}) return (*reply)(std::nullopt);
        if (data == std::vector<std::uint8_t>{'d'}) return;  // dropped uncalled
        std::reverse(data.begin(), data.end());
        (*reply)(std::move(data));
      });
  EXPECT_EQ(client_.send_message(request), (std::vector<std::uint8_t>{0xff, 0, '\n', '}', '{'}));
  EXPECT_EQ(client_.send_message(std::vector<std::uint8_t>{'n'}), std::nullopt);
  EXPECT_EQ(client_.send_message(std::vector<std::uint8_t>{'d'}), std::nullopt);
  // The provider did receive the 'd' message, so the missing reply comes from the dropped
  // completion and not from a lost request.
  EXPECT_EQ(probe_->calls().back().data, std::vector<std::uint8_t>{'d'});
}

TEST_F(ServiceTest, NetworkSettingsAreAppliedUntilTheSessionEnds) {
  auto follower = connect();
  auto system = probe_->system();
  NetworkSettings settings;
  settings.tunnel_remote_address = "192.0.2.1";
  settings.mtu = 1380;

  // Turns the completion callback into a future. After apply returns, only the callback holds the
  // promise, so dropping the callback uncalled breaks the promise, and get() throws instead of
  // blocking.
  auto apply = [&](std::optional<NetworkSettings> value) {
    auto sender = std::make_shared<std::promise<std::optional<ProviderError>>>();
    auto future = sender->get_future();
    system->set_tunnel_network_settings(
        std::move(value),
        [sender](std::optional<ProviderError> error) { sender->set_value(std::move(error)); });
    return future;
  };
  EXPECT_EQ(apply(settings).get(), std::nullopt);
  EXPECT_EQ(apply(std::nullopt).get(), std::nullopt);
  {
    // The lock lasts only for this block, so that the next apply does not run while the test holds
    // the network's mutex.
    std::lock_guard lock(network_->mutex);
    EXPECT_THAT(network_->applied, ElementsAre(settings));
    EXPECT_EQ(network_->clears, 1);
    network_->refusal = "RTNETLINK answers: File exists";
  }
  EXPECT_EQ(apply(settings).get(),
            (ProviderError{"Quorvel.TunnelNetwork", 1, "RTNETLINK answers: File exists"}));

  ASSERT_TRUE(client_.stop());
  expect_status(*follower, VpnStatus::Disconnected);
  // The test still holds the system object after the session's end, but settings given to it now
  // must have no effect.
  auto late = apply(settings);
  EXPECT_THROW(late.get(), std::future_error);  // the completion was dropped uncalled
  std::lock_guard lock(network_->mutex);
  // Of the three applies that carried settings only the first counts: the second was refused and
  // the last came too late.
  EXPECT_EQ(network_->applied.size(), 1u);
  EXPECT_EQ(network_->destroyed, 1);
}

TEST_F(ServiceTest, ReassertingShowsOnlyOnceConnected) {
  auto follower = follow();
  start_tunnel();
  auto system = probe_->system();
  // The flag is set while the start is still pending. It is remembered, and shows as Reasserting
  // once the start completes.
  system->set_reasserting(true);
  probe_->complete_start();
  expect_status(*follower, VpnStatus::Reasserting);
  EXPECT_TRUE(system->reasserting());
  system->set_reasserting(false);
  expect_status(*follower, VpnStatus::Connected);
  system->set_reasserting(true);
  expect_status(*follower, VpnStatus::Reasserting);
}

TEST_F(ServiceTest, SleepAndWakeReachOnlyARunningTunnel) {
  auto slept = std::make_shared<std::promise<void>>();
  // With no tunnel running there is no provider to ask, so the sleep callback must still be
  // called, or this get() would block.
  sleep_.will_sleep([slept] { slept->set_value(); });
  slept->get_future().get();  // at once: nothing runs
  sleep_.did_wake();

  connect();
  // A promise can be set only once, so the second sleep needs a new one.
  slept = std::make_shared<std::promise<void>>();
  sleep_.will_sleep([slept] { slept->set_value(); });
  slept->get_future().get();  // by the provider's completion
  sleep_.did_wake();
  const auto calls = probe_->wait_for_calls(3);
  // Start, Sleep and Wake make exactly three calls; the sleep and wake from before the session
  // left no trace.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].kind, Kind::Sleep);
  EXPECT_EQ(calls[2].kind, Kind::Wake);
}

TEST_F(ServiceTest, ShutdownStopsTheTunnelWithNoReason) {
  connect();
  // Destroying the service is synchronous: when reset() returns, the provider has been stopped,
  // the network destroyed and the socket file removed, so the checks below need no waiting.
  service_.reset();
  const auto calls = probe_->calls();
  EXPECT_EQ(calls.back().kind, Kind::Stop);
  EXPECT_EQ(calls.back().reason, StopReason::None);
  EXPECT_EQ(network_->destroyed, 1);
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

}  // namespace
}  // namespace qv::netext::testing
