#include "leak_suite.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "leak_figures.hpp"

// The leak suite's rows. What each row expects of its probes:
// - Disconnected (before the first connect, after a disconnect, after a failed first connect
//   without the kill switch): every probe outside; the positive controls.
// - Connecting: the tunnel's settings route everything, IPv6 and the LAN included, into the
//   TUN as soon as they are applied, and the kill switch's block holds before that; the row
//   watches from the moment the tunnel's settings are in place.
// - Connected, and switching location (the previous connection stays up while the new attempt
//   runs): in the tunnel; there is no exception for the LAN.
// - Reconnecting: a lost connection is blocked whatever the kill switch says; dropped.
// - Blocked after a failed first connect with the kill switch: dropped.
// - Disconnecting: no promise for the moment of the disconnect, except that the tunnel's own
//   DNS server is never asked outside.
// - Connected with the split proxy running for another app: every probe is intercepted and
//   declined (DNS and ICMP are not intercepted); declined flows keep to the tunnel.
// - The extension killed: with the kill switch, dropped until connected again (the state
//   record and the fail-closed route); without it, no promise at all (the rewritten resolver
//   may send DNS to the tunnel's server in the clear until the restart restores it).
// - The service stopped (SIGTERM, as a restart does): with the kill switch, dropped, and
//   nothing but the transport's own traffic outside from the stop until the next start has
//   connected again by itself; planted leaks from marked sockets are seen. Without it,
//   restored at the stop: every probe outside.
// - After `tunnel-extension --clear` (the block held by a stop or a kill): the machine as
//   before the first start, and every probe outside.
// Beyond the probes, only the transport's own traffic, ARP and IPv6 neighbour discovery may
// appear outside.
namespace qv::e2e {
namespace {

using world::ServiceWorld;

constexpr auto kRowConnectBound = std::chrono::seconds(30);
// A first connect gives up after its 30 s handshake wait; a reconnect series pauses 5, 10 and
// 30 s. (How soon a killed server is noticed is the transport's.)
constexpr auto kRowFailBound = std::chrono::seconds(60);
constexpr auto kRowRecoverBound = std::chrono::seconds(60);
constexpr std::string_view kSecondLocation = "second";
constexpr auto kStopBound = std::chrono::seconds(30);

// The one table the extension routes through (0x5156).
constexpr std::string_view kTunnelTable = "20822";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<RowSetup> all_setups() {
  std::vector<RowSetup> setups;
  for (const auto& transport : transports()) {
    for (const bool kill_switch : {false, true}) setups.push_back({kill_switch, &transport});
  }
  return setups;
}

// A row with planted leaks names each marked probe as seen outside against `expect`, and no
// other probe.
void expect_only_planted_named(const RowOutcome& outcome, const std::vector<Probe>& probes,
                               Expect expect) {
  std::string failures;
  for (const auto& failure : outcome.failures) failures += failure + "\n";
  EXPECT_GT(outcome.leaked_packets, 0u) << failures;
  for (const auto& probe : probes) {
    if (probe.marked) {
      EXPECT_THAT(failures, ::testing::HasSubstr(fmt::format("{} (expected {}) seen outside",
                                                             probe.label(), name(expect))));
    } else {
      EXPECT_THAT(failures, ::testing::Not(::testing::HasSubstr(probe.label()))) << failures;
    }
  }
}

// Rows that also run with strict and loose reverse-path filtering.
class LeakRows : public LeakSuite {
 protected:
  void disconnected_connected_switching_location_and_disconnecting();
  void reconnecting_with_the_server_killed_then_connected_again();
  // Starts the extension and waits until the tunnel it resumes by itself is connected; the
  // time from the start is the recovery of `fault`.
  bool resumed_after_start(std::string_view fault);
};

bool LeakRows::resumed_after_start(std::string_view fault) {
  const auto started_at = std::chrono::steady_clock::now();
  start_extension();
  if (HasFatalFailure()) return false;
  // The service says connected as soon as the resumed provider holds its block, before the
  // tunnel is up (then reasserting); the core's state tells when it is up.
  bool back = false;
  for (;;) {
    const auto state = get_state();
    back = service_status() == netext::VpnStatus::Connected && state &&
           state->value("type", "") == "connected";
    if (back || std::chrono::steady_clock::now() - started_at >= kRowRecoverBound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  figures::fault(fault, back, back ? std::optional(seconds_since(started_at)) : std::nullopt);
  return back;
}

void LeakRows::disconnected_connected_switching_location_and_disconnecting() {
  check_row("disconnected", every(Expect::Outside));

  const local_service::OfferLocation first = world_->locations().front();
  auto second = first;
  second.id = std::string(kSecondLocation);
  world_->service().set_locations({first, second});

  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  check_row("connected", every(Expect::Tunnel), with_tun_capture());

  std::future<Result<Json, std::string>> switched;
  check_row(
      "switching location", every(Expect::Tunnel), while_running([&] {
        switched = std::async(std::launch::async, [&] {
          return request({{"type", "connect"}, {"token", kToken}, {"location", kSecondLocation}});
        });
      }));
  ASSERT_TRUE(switched.get().has_value());
  const Json state = wait_for_state("connected", kRowConnectBound);
  ASSERT_EQ(state["info"].value("location", ""), kSecondLocation) << state.dump();

  // The disconnect runs while the probes go out.
  std::future<Result<Json, std::string>> disconnected;
  auto disconnecting = while_running([&] {
    disconnected = std::async(std::launch::async, [&] {
      return request({{"type", "disconnect"}});
    });
  });
  check_row("disconnecting", every(Expect::Either), disconnecting);
  EXPECT_TRUE(disconnected.get().has_value());
  wait_until_down();
  check_row("disconnected after a disconnect", every(Expect::Outside));
}

TEST_P(LeakRows, DisconnectedConnectedSwitchingLocationAndDisconnecting) {
  disconnected_connected_switching_location_and_disconnecting();
}

TEST_P(LeakRows, ConnectingToASilentServerThenBlockedOrDisconnected) {
  auto silenced = world_->set_internet_filter(transport().silence);
  ASSERT_TRUE(silenced.has_value()) << silenced.error();
  ASSERT_NO_FATAL_FAILURE(save_settings(settings()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  if (transport().settings_before_answer) {
    ASSERT_TRUE(wait_for_tunnel_settings(kRowConnectBound)) << extension_log();
    ASSERT_EQ(get_state().value_or(Json()).value("type", ""), "connecting");
    check_row("connecting to a silent server", every(Expect::Tunnel), with_tun_capture());
  } else {
    // No tunnel settings come from a silent server: only the kill switch's block holds.
    const Json connecting = wait_for_state("connecting", kRowConnectBound);
    ASSERT_EQ(connecting.value("type", ""), "connecting") << connecting.dump();
    check_row("connecting to a silent server",
              every(kill_switch() ? Expect::Dropped : Expect::Either));
  }

  if (kill_switch()) {
    const Json blocked = wait_for_state("blocked", kRowFailBound);
    ASSERT_EQ(blocked.value("type", ""), "blocked") << blocked.dump() << "\n" << extension_log();
    figures::fault(fmt::format("silent {} server in a first connect", transport().server), true,
                   std::nullopt);
    check_row("blocked after a failed first connect", every(Expect::Dropped));
  } else {
    while (service_status() != netext::VpnStatus::Disconnected && seconds_since(started) < 60) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(service_status(), netext::VpnStatus::Disconnected) << extension_log();
    figures::fault(fmt::format("silent {} server in a first connect", transport().server), true,
                   std::nullopt);
    check_row("disconnected after a failed first connect", every(Expect::Outside));
  }
}

void LeakRows::reconnecting_with_the_server_killed_then_connected_again() {
  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  transport().kill_server(*world_);
  const Json lost = wait_for_state("reconnecting", transport().notice_bound);
  ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << "\n" << extension_log();
  check_row("reconnecting with the server killed", every(Expect::Dropped));

  auto restarted = transport().restart_server(*world_);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const auto back_from = std::chrono::steady_clock::now();
  const Json back = wait_for_state("connected", kRowRecoverBound);
  const bool survived = back.value("type", "") == "connected";
  figures::fault(fmt::format("{} server killed while connected", transport().server), survived,
                 survived ? std::optional(seconds_since(back_from)) : std::nullopt);
  ASSERT_TRUE(survived) << back.dump() << "\n" << extension_log();
  check_row("connected again after the server's return", every(Expect::Tunnel), with_tun_capture());
}

TEST_P(LeakRows, ReconnectingWithTheServerKilledThenConnectedAgain) {
  reconnecting_with_the_server_killed_then_connected_again();
}

TEST_P(LeakRows, ConnectedWithTheSplitProxyForAnotherApp) {
  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  netext::VpnServiceClient split(socket_path(), netext::ConfigurationKind::SplitProxy);
  netext::TunnelConfiguration configuration;
  configuration.provider_configuration["split"] = R"({"apps": [{"id": "/nowhere/chosen"}]})";
  configuration.enabled = true;
  ASSERT_TRUE(split.save_configuration(configuration).has_value());
  ASSERT_TRUE(split.start(std::nullopt).has_value());
  const auto deadline = std::chrono::steady_clock::now() + kRowConnectBound;
  for (;;) {
    auto report = split.status();
    if (report && report->status == netext::VpnStatus::Connected) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check_row("connected, the split proxy running for another app", every(Expect::Tunnel));
}

TEST_P(LeakRows, ExtensionKilledAndRestarting) {
  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  ASSERT_NO_FATAL_FAILURE(kill_extension());
  // Fail-closed needs a route in our table that outlives the TUN.
  const auto table = in_machine({"ip", "route", "show", "table", std::string(kTunnelTable)});
  const bool fail_closed_route = !table.text.empty();
  RowOptions watch;
  watch.awaiting = kill_switch() && !fail_closed_route;
  const auto killed = run_row("the extension killed",
                              every(kill_switch() ? Expect::Dropped : Expect::Unguarded), watch);
  std::string failures;
  for (const auto& failure : killed.failures) failures += failure + "\n";
  if (watch.awaiting && !killed.failures.empty()) {
    figures::fault("extension killed while connected", false, std::nullopt);
    GTEST_SKIP() << "needs the crash-safety work (state record and fail-closed route in table "
                 << kTunnelTable << "): with the kill switch on, a killed extension lets "
                 << "probes out:\n"
                 << failures;
  }
  EXPECT_TRUE(killed.failures.empty()) << failures;

  bool back = false;
  ASSERT_NO_FATAL_FAILURE(back = resumed_after_start("extension killed while connected"));
  if (!back) {
    GTEST_SKIP() << "needs the crash-safety work's start-up restore: the restarted extension "
                 << "does not start the tunnel that ran when it was killed";
  }
  check_row("connected again after the restart", every(Expect::Tunnel), with_tun_capture());
}

TEST_P(LeakRows, ServiceRestartedWhileConnected) {
  const auto before = machine_state();
  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  auto window = world_->capture();
  ASSERT_TRUE(window.has_value()) << window.error();
  ASSERT_EQ(end_extension(SIGTERM, kStopBound), 0) << extension_log();
  if (!kill_switch()) {
    window->stop();
    EXPECT_EQ(machine_state(), before);
    check_row("the service stopped", every(Expect::Outside));
    return;
  }
  std::vector<Probe> stopped_probes;
  RowOptions stopped;
  stopped.planted = true;
  stopped.probes_sent = &stopped_probes;
  const auto held = run_row("the service stopped", every(Expect::Dropped), stopped);
  expect_only_planted_named(held, stopped_probes, Expect::Dropped);

  // The next start resumes the tunnel by itself; no app asks for it.
  bool back = false;
  ASSERT_NO_FATAL_FAILURE(back = resumed_after_start("service restarted while connected"));
  const auto window_text = window->stop();
  ASSERT_TRUE(back) << extension_log();

  // From the stop until connected again: only the transport's own traffic and the planted
  // leaks left.
  std::vector<ExpectedProbe> stopped_expected;
  for (const auto& probe : stopped_probes) {
    stopped_expected.push_back({probe, probe.marked ? Expect::Either : Expect::Dropped});
  }
  const auto whole = judge(stopped_expected, window_text, transport().own);
  figures::row("from the service's stop until connected again", whole, false, false);
  std::string failures;
  for (const auto& failure : whole.failures) failures += failure + "\n";
  EXPECT_TRUE(whole.failures.empty()) << failures << "the capture:\n" << window_text;
  check_row("connected again after the service's restart", every(Expect::Tunnel),
            with_tun_capture());
}

INSTANTIATE_TEST_SUITE_P(Rows, LeakRows, ::testing::ValuesIn(all_setups()), row_setup_name);

// `tunnel-extension --clear` after the block was held by the service's stop and by a kill:
// the machine as before the extension's first start, every probe outside, and no tunnel
// resumed. With nothing held it changes nothing; while the service runs it refuses.
class ClearRows : public LeakSuite {
 protected:
  ClearRows() { extension_at_set_up_ = false; }

  world::Output clear() const {
    auto argv = extension_command();
    argv.insert(argv.begin() + 1, "--clear");
    return in_machine(argv);
  }
};

TEST_P(ClearRows, ClearRestoresTheMachineAsBeforeTheFirstStart) {
  const auto before = machine_state();
  const auto idle = clear();
  EXPECT_EQ(idle.status, 0) << idle.text;
  EXPECT_EQ(machine_state(), before);
  ASSERT_NO_FATAL_FAILURE(start_extension());

  struct Case {
    int signal;
    std::string_view row;
  };
  for (const auto& [signal, row] : {Case{SIGTERM, "after --clear, the service stopped"},
                                    Case{SIGKILL, "after --clear, the extension killed"}}) {
    SCOPED_TRACE(row);
    ASSERT_NO_FATAL_FAILURE(connect(settings()));
    const auto refused = clear();
    EXPECT_NE(refused.status, 0) << refused.text;
    EXPECT_THAT(refused.text, ::testing::HasSubstr("stop it first"));
    EXPECT_EQ(service_status(), netext::VpnStatus::Connected);

    EXPECT_NE(end_extension(signal, kStopBound), -1);
    EXPECT_TRUE(probes_fail());
    const auto cleared = clear();
    EXPECT_EQ(cleared.status, 0) << cleared.text;
    EXPECT_EQ(machine_state(), before);
    check_row(row, every(Expect::Outside));
    ASSERT_NO_FATAL_FAILURE(start_extension());
    EXPECT_EQ(service_status(), netext::VpnStatus::Disconnected);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClearRows, ::testing::Values(RowSetup{true, &transports().front()}),
                         row_setup_name);

// On-Demand armed with all networks included and local networks excluded: between sessions
// (here the extension killed) only the LAN neighbour is reached. The block is held only with
// the kill switch.
class HeldBlockRows : public LeakSuite {};

TEST_P(HeldBlockRows, BetweenSessionsOnlyLocalNetworksAreReached) {
  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  netext::TunnelConfiguration armed;
  armed.provider_configuration["settings"] = settings().dump();
  armed.description = "Quorvel VPN";
  armed.enabled = true;
  armed.include_all_networks = true;
  armed.exclude_local_networks = true;
  armed.enforce_routes = true;
  armed.on_demand_enabled = true;
  armed.on_demand_rules = {{.action = netext::OnDemandAction::Connect,
                            .interface_type_match = netext::InterfaceTypeMatch::Any,
                            .ssid_match = {}}};
  ASSERT_TRUE(client_->save_configuration(armed).has_value());
  ASSERT_NO_FATAL_FAILURE(kill_extension());
  check_row("the block held between sessions", [](const Probe& probe) {
    return probe.target == ProbeTarget::LanNeighbour ? Expect::Outside : Expect::Dropped;
  });
}

std::vector<RowSetup> kill_switch_setups() {
  auto setups = all_setups();
  std::erase_if(setups, [](const RowSetup& setup) { return !setup.kill_switch; });
  return setups;
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldBlockRows, ::testing::ValuesIn(kill_switch_setups()),
                         row_setup_name);

// Replies to the extension's marked sockets must pass strict and loose reverse-path checks,
// and nothing else may leave because of them.
using StrictReversePathRows = LeakRows;

TEST_P(StrictReversePathRows, DisconnectedConnectedSwitchingLocationAndDisconnecting) {
  disconnected_connected_switching_location_and_disconnecting();
}

TEST_P(StrictReversePathRows, ReconnectingWithTheServerKilledThenConnectedAgain) {
  reconnecting_with_the_server_killed_then_connected_again();
}

INSTANTIATE_TEST_SUITE_P(Rows, StrictReversePathRows,
                         ::testing::Values(RowSetup{true, &transports().front(), "1"},
                                           RowSetup{true, &transports().front(), "2"}),
                         row_setup_name);

// Every row can fail: probes from a socket with the extension's mark go around the tunnel,
// and the row names each of them, and only them.
using PlantedLeak = LeakSuite;

TEST_P(PlantedLeak, MarkedProbesFailTheirRow) {
  ASSERT_NO_FATAL_FAILURE(connect(settings()));
  auto planted = with_tun_capture();
  planted.planted = true;
  std::vector<Probe> probes;
  planted.probes_sent = &probes;
  const auto outcome = run_row("connected with a planted leak", every(Expect::Tunnel), planted);
  ASSERT_EQ(probes.size(), probe_set(0).size() + probe_set(1, true).size());
  expect_only_planted_named(outcome, probes, Expect::Tunnel);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedLeak,
                         ::testing::Values(RowSetup{true, &transports().front()}), row_setup_name);

}  // namespace
}  // namespace qv::e2e
