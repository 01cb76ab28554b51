// The desktop app's VPN side end to end: qv-desktop-vpn as an unprivileged user against the real
// tunnel extension and the local service.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>

#include "desktop_vpn_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using world::ServiceWorld;

constexpr auto kEventBound = 60s;
// A first connect to a dead server waits 30 s for the WireGuard handshake.
constexpr auto kFailBound = std::chrono::seconds(150);

class DesktopVpnTest : public DesktopVpnWorld {
 protected:
  // Starts the app and waits until it has seen the configuration's status.
  void start_and_wait() {
    start_app();
    ASSERT_TRUE(wait_for_event(
        "service-status",
        [](const Json& status) { return status.is_object() && status.value("connected", false); },
        kEventBound))
        << logs();
  }

  // vpn_connect to kLocation, answered connected.
  void connect_app() {
    const Json answer = command("vpn_connect", {{"location", kLocation}});
    ASSERT_EQ(answer_type(answer), "connected") << answer.dump() << "\n" << logs();
  }

  // The settings of an answer line ({} when it has none).
  static Json answer_settings(const Json& line) {
    return line.contains("answer") && line["answer"].is_object() ? line["answer"] : Json::object();
  }

  bool configuration_blocks() {
    auto loaded = client_->load_configuration();
    return loaded && *loaded && (*loaded)->include_all_networks;
  }
  bool on_demand_on() {
    auto loaded = client_->load_configuration();
    return loaded && *loaded && (*loaded)->on_demand_enabled;
  }

  // Waits until the service reports the tunnel in `status`.
  bool wait_for_status(netext::VpnStatus status, std::chrono::seconds bound) {
    return eventually([&] { return service_status() == status; }, bound);
  }

  // The machine's routes and resolver, to compare before and after a connection.
  std::string machine_network() const {
    // IPv4 only: the veth's IPv6 link-local address comes up at its own pace.
    return in_machine({"ip", "-4", "route", "show", "table", "all"}).text +
           read_text(world_->resolv_conf());
  }

  // Whether `address` is routed through the TUN.
  bool routed_through_tun(std::string_view address) const {
    const auto route = in_machine({"ip", "route", "get", std::string(address)});
    return route.text.find("qvtun") != std::string::npos;
  }
};

TEST_F(DesktopVpnTest, FirstConnectHandsTheTokenOverAndSettingsFollowUpAndDown) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait());
  const std::size_t before = line_count();
  ASSERT_NO_FATAL_FAILURE(connect_app());

  // The configuration was made and the token handed over to the extension.
  auto configuration = client_->load_configuration();
  ASSERT_TRUE(configuration && *configuration) << logs();
  EXPECT_TRUE(system_keychain_has_token()) << logs();
  const auto noted = wait_for_event("service-event", state_is("connected"), kEventBound, before);
  ASSERT_TRUE(noted) << logs();
  const auto connecting = wait_for_event("service-event", state_is("connecting"), 0s, before);
  ASSERT_TRUE(connecting) << logs();
  EXPECT_LT(*connecting, *noted);
  EXPECT_TRUE(eventually([&] { return link_file().value("extension_token", false); }, 30s))
      << link_file().dump();

  // Statistics are live after traffic.
  EXPECT_EQ(ping_target().status, 0);
  const Json live = command("statistics");
  ASSERT_TRUE(live.contains("answer")) << live.dump();
  EXPECT_TRUE(live["answer"].contains("session") && !live["answer"]["session"].is_null())
      << live.dump();

  // While up the core answers, and the stored configuration's kill-switch flags follow.
  EXPECT_TRUE(configuration_blocks());
  const Json off = command("set_kill_switch", {{"enabled", false}});
  EXPECT_EQ(answer_settings(off).value("kill_switch", true), false) << off.dump();
  EXPECT_FALSE(configuration_blocks()) << logs();

  // An excluded range set while up goes around the TUN.
  EXPECT_TRUE(routed_through_tun(ServiceWorld::kTargetAddress));
  const Json split =
      command("set_split_tunnel",
              {{"splitTunnel",
                {{"enabled", true},
                 {"mode", "exclude"},
                 {"ip_ranges", {fmt::format("{}/32", ServiceWorld::kTargetAddress)}}}}});
  EXPECT_TRUE(split.contains("answer")) << split.dump() << logs();
  EXPECT_TRUE(eventually([&] { return !routed_through_tun(ServiceWorld::kTargetAddress); }, 15s))
      << split.dump()
      << in_machine({"ip", "route", "get", std::string(ServiceWorld::kTargetAddress)}).text
      << logs();

  const Json down = command("vpn_disconnect");
  EXPECT_EQ(answer_type(down), "disconnected") << down.dump() << logs();
  const Json history = command("statistics");
  ASSERT_TRUE(history.contains("answer")) << history.dump();
  // The core is gone: the session it reported is the history's newest.
  EXPECT_TRUE(history["answer"].value("session", Json::object()).is_null()) << history.dump();
  const Json ended = history["answer"].value("history", Json::array());
  ASSERT_FALSE(ended.empty()) << history.dump();
  EXPECT_EQ(ended[0].value("locations", Json::array()), Json::array({kLocation})) << history.dump();
  EXPECT_EQ(ended[0].value("started_at", std::uint64_t{0}),
            live["answer"]["session"].value("started_at", std::uint64_t{1}));
  EXPECT_GT(ended[0].value("rx_bytes", std::uint64_t{0}), 0u) << history.dump();

  // While down the change is local: stored, told to the window, adopted at the next connect.
  const std::size_t down_at = line_count();
  const Json on = command("set_kill_switch", {{"enabled", true}});
  EXPECT_EQ(answer_settings(on).value("kill_switch", false), true) << on.dump();
  EXPECT_TRUE(wait_for_event(
      "service-event",
      [](const Json& event) {
        return event.is_object() && event.value("type", "") == "settings_changed";
      },
      kEventBound, down_at));
  ASSERT_NO_FATAL_FAILURE(connect_app());
  const auto core_settings = request({{"type", "get_settings"}});
  ASSERT_TRUE(core_settings.has_value()) << core_settings.error();
  EXPECT_THAT(core_settings->dump(), ::testing::HasSubstr(R"("kill_switch":true)"));
  EXPECT_TRUE(configuration_blocks());
}

TEST_F(DesktopVpnTest, TheKillSwitchHoldsWhileTheExtensionIsGoneAndOnDemandReconnects) {
  const std::string network = machine_network();
  ASSERT_NO_FATAL_FAILURE(start_and_wait());
  ASSERT_NO_FATAL_FAILURE(connect_app());

  ASSERT_NO_FATAL_FAILURE(kill_extension());
  EXPECT_NE(ping_target().status, 0) << "the block lets traffic out";

  const std::size_t restarted_at = line_count();
  ASSERT_NO_FATAL_FAILURE(start_extension());
  EXPECT_TRUE(wait_for_event("service-event", state_is("connected"), 90s, restarted_at)) << logs();
  EXPECT_EQ(ping_target().status, 0);

  const Json down = command("vpn_disconnect");
  EXPECT_EQ(answer_type(down), "disconnected") << down.dump() << logs();
  EXPECT_EQ(ping_target().status, 0);
  EXPECT_EQ(machine_network(), network);
}

TEST_F(DesktopVpnTest, FailedConnectsStayArmedOnlyWithTheKillSwitch) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait());
  world_->stop_wireguard_server();

  // Kill switch on (the app's default): the configuration stays armed and blocks.
  // The core reports the block without giving up: the answer is that state.
  const Json blocked = command("vpn_connect", {{"location", kLocation}}, kFailBound);
  EXPECT_EQ(answer_type(blocked), "blocked") << blocked.dump() << logs();
  EXPECT_TRUE(on_demand_on()) << logs();
  EXPECT_NE(ping_target().status, 0) << "the block lets traffic out";
  EXPECT_EQ(answer_type(command("vpn_disconnect")), "disconnected");

  // Kill switch off: stopped and free.
  EXPECT_EQ(
      answer_settings(command("set_kill_switch", {{"enabled", false}})).value("kill_switch", true),
      false);
  const Json freed = command("vpn_connect", {{"location", kLocation}}, kFailBound);
  EXPECT_TRUE(freed.contains("error")) << freed.dump() << logs();
  EXPECT_TRUE(wait_for_status(netext::VpnStatus::Disconnected, 30s)) << logs();
  EXPECT_FALSE(on_demand_on());
  EXPECT_EQ(ping_target().status, 0);

  // A refused sign-in stops the tunnel whatever the kill switch says.
  auto started = world_->start_wireguard_server();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(
      answer_settings(command("set_kill_switch", {{"enabled", true}})).value("kill_switch", false));
  for (int i = 0; i < 4; ++i) {
    for (const auto* path : {"/v2/vpn/connect", "/vpn/connect"}) {
      world_->service().script("POST", path,
                               {.status = 401, .body = R"({"detail":"Invalid token"})"});
    }
  }
  const Json refused = command("vpn_connect", {{"location", kLocation}}, kFailBound);
  ASSERT_TRUE(refused.contains("error")) << refused.dump() << logs();
  EXPECT_THAT(refused["error"].dump(), ::testing::HasSubstr("sign_in_refused")) << logs();
  EXPECT_TRUE(wait_for_status(netext::VpnStatus::Disconnected, 30s)) << logs();
  EXPECT_FALSE(on_demand_on());
  EXPECT_EQ(ping_target().status, 0);
}

TEST_F(DesktopVpnTest, RestartLeavesTheTunnelAndSignOutTakesTheExtensionsSignIn) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait());
  ASSERT_NO_FATAL_FAILURE(connect_app());

  // A restart of the app leaves the tunnel alone.
  stop_app();
  ASSERT_NO_FATAL_FAILURE(start_and_wait());
  Json state;
  EXPECT_TRUE(eventually(
      [&] {
        state = command("vpn_state");
        return answer_type(state) == "connected";
      },
      30s))
      << state.dump() << logs();
  // The restarted app never took the configuration for missing before its status came.
  for (const Json& status : events("service-status")) {
    EXPECT_NE(status.value("permissions", Json::object()).value("vpn_configuration", ""),
              "not_added")
        << status.dump();
  }
  EXPECT_EQ(service_status(), netext::VpnStatus::Connected);

  // Sign-out while connected: down, and the extension's sign-in gone.
  const Json signed_out = hook("sign_out");
  EXPECT_TRUE(signed_out.contains("answer")) << signed_out.dump();
  EXPECT_TRUE(wait_for_status(netext::VpnStatus::Disconnected, 30s)) << logs();
  EXPECT_EQ(link_file().value("extension_token", true), false) << link_file().dump();
  EXPECT_FALSE(system_keychain_has_token()) << logs();

  // With auto-connect on and no extension sign-in, a start connects to the last location.
  const Json auto_connect = command("set_auto_connect", {{"enabled", true}});
  EXPECT_EQ(answer_settings(auto_connect).value("auto_connect", false), true)
      << auto_connect.dump();
  stop_app();
  start_app();
  EXPECT_TRUE(wait_for_event("service-event", state_is("connected"), 90s)) << logs();
  EXPECT_TRUE(wait_for_status(netext::VpnStatus::Connected, 30s));
}

TEST_F(DesktopVpnTest, ASecondAppOfTheUserIsRefusedAndTheFirstGoesOnWithoutTheExtension) {
  ASSERT_NO_FATAL_FAILURE(start_and_wait());

  std::vector<std::string> argv = {"ip", "netns", "exec", world_->machine().name()};
  const auto as_user = user_.command({QV_DESKTOP_VPN, "--socket", socket_path().native()});
  argv.insert(argv.end(), as_user.begin(), as_user.end());
  auto second = world::Conversation::start(argv, directory_ / "second-app.log");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->wait_for_exit(30s), 2) << (*second)->error_log();
  EXPECT_THAT((*second)->lines(),
              ::testing::ElementsAre(R"({"error":"another Quorvel VPN app runs for this user"})"));

  const Json state = command("vpn_state");
  EXPECT_EQ(answer_type(state), "disconnected") << state.dump();

  // With the extension gone the state comes from the system's reports at once, and a settings
  // change is made locally.
  ASSERT_NO_FATAL_FAILURE(kill_extension());
  const auto asked = std::chrono::steady_clock::now();
  const Json gone = command("vpn_state");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(answer_type(gone), "disconnected") << gone.dump();

  const std::size_t before = line_count();
  const Json changed = command("set_kill_switch", {{"enabled", false}});
  EXPECT_EQ(answer_settings(changed).value("kill_switch", true), false) << changed.dump() << logs();
  EXPECT_TRUE(wait_for_event(
      "service-event",
      [](const Json& event) {
        return event.is_object() && event.value("type", "") == "settings_changed" &&
               event.contains("settings") && event["settings"].is_object() &&
               event["settings"].value("kill_switch", true) == false;
      },
      kEventBound, before))
      << logs();
  const Json file = link_file();
  ASSERT_TRUE(file.is_object() && file.contains("settings") && file["settings"].is_object())
      << file.dump();
  EXPECT_EQ(file["settings"].value("kill_switch", true), false);
}

}  // namespace
}  // namespace qv::e2e
