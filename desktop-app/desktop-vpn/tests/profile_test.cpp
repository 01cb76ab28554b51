/*
 * Checks the JSON profile handed to the system: its kill switch, on-demand rules and target
 * location, and when it is applied armed. Some tests just build the text from settings; others run
 * the application through the fixture's native fake and read back the recorded calls, the arm flag
 * and the log lines. The last one holds applications open to prove that they run one at a time, in
 * call order.
 */
#include "qv/desktop_vpn/profile.hpp"

#include <gmock/gmock.h>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "vpn_test_support.hpp"

namespace qv::desktop_vpn {
namespace {

using ::testing::ElementsAre;
using testing::FakeIkev2;
using testing::VpnFixture;

class ProfileTest : public VpnFixture {};

TEST_F(ProfileTest, DefaultsWithoutKnownSettingsOrLocation) {
  EXPECT_EQ(
      link::profile_json(*link, link::default_settings(), true),
      R"({"kill_switch":{"include_all_networks":true,"enforce_routes":true,"exclude_local_networks":true,"exclude_apns":true,"exclude_cellular_services":true,"exclude_device_communication":true},"on_demand":{"enabled":true,"rules":[{"action":"connect","interface":"any"}]},"target_location":null})");
}

TEST_F(ProfileTest, SystemProfileRulesAndTargets) {
  struct Case {
    std::string name;
    std::function<void(ipc::Settings&)> change;
    // Used first while the kill switch is on; auto-connect with the kill switch off prefers the
    // location in the settings. With fallback de-fra and us-nyc in the settings, the first row
    // gives de-fra and the third us-nyc.
    std::optional<std::string> fallback;
    std::string on_demand;
    std::optional<std::string> target;
  };
  const auto to_location = [](ipc::Settings& s) {
    s.auto_connect_target = ipc::auto_connect_target::Location{"us-nyc"};
  };
  const Case cases[] = {
      {"kill switch, fallback first", to_location, "de-fra",
       R"({"enabled":true,"rules":[{"action":"connect","interface":"any"}]})", "de-fra"},
      {"kill switch, target without fallback", to_location, std::nullopt,
       R"({"enabled":true,"rules":[{"action":"connect","interface":"any"}]})", "us-nyc"},
      {"auto-connect any network, target first",
       [&](ipc::Settings& s) {
         s.kill_switch = false;
         s.auto_connect = true;
         to_location(s);
       },
       "de-fra", R"({"enabled":true,"rules":[{"action":"connect","interface":"any"}]})", "us-nyc"},
      {"auto-connect on Wi-Fi",
       [](ipc::Settings& s) {
         s.kill_switch = false;
         s.auto_connect = true;
         // Unsecured Wi-Fi becomes a rule for the plain wifi interface. The order of the rules
         // counts: connect on wifi comes before the catch-all ignore on any.
         s.auto_connect_networks = ipc::AutoConnectNetworks::UnsecuredWifi;
       },
       "de-fra",
       R"({"enabled":true,"rules":[{"action":"connect","interface":"wifi"},{"action":"ignore","interface":"any"}]})",
       "de-fra"},
      {"both off", [](ipc::Settings& s) { s.kill_switch = false; }, "de-fra",
       R"({"enabled":false,"rules":[]})", "de-fra"},
  };
  for (const auto& c : cases) {
    ipc::Settings settings = link::default_settings();
    c.change(settings);
    auto text = json::Json::parse(link::profile_text(*link, settings, c.fallback));
    EXPECT_EQ(json::compact(text["on_demand"]), c.on_demand) << c.name;
    // A missing target is written as JSON null, which is what an empty Json compares equal to.
    EXPECT_EQ(text["target_location"], c.target ? json::Json(*c.target) : json::Json()) << c.name;
    EXPECT_EQ(text["kill_switch"]["include_all_networks"], settings.kill_switch) << c.name;
    EXPECT_EQ(text["kill_switch"]["enforce_routes"], settings.kill_switch) << c.name;
    EXPECT_FALSE(text.contains("settings")) << c.name;
  }
  // The settings member was absent while the link file held none. Now it appears, as a string of
  // JSON text and not as a nested object.
  ipc::Settings known;
  link->lock_state()->file.settings = known;
  auto text = json::Json::parse(link::profile_text(*link, known, std::nullopt));
  EXPECT_EQ(text["settings"], json::to_compact(known));
}

TEST_F(ProfileTest, ArmingRule) {
  struct Case {
    std::string name;
    bool token;
    bool extension_token;
    VpnStatus tunnel;
    bool auto_connect_flag;
    std::function<void(ipc::Settings&)> change;
    bool ikev2_handle;
    bool arm;
    bool enabled;
  };
  const auto kill_off_auto_wifi = [](ipc::Settings& s) {
    s.kill_switch = false;
    s.auto_connect = true;
    s.auto_connect_networks = ipc::AutoConnectNetworks::AnyWifi;
  };
  const auto none = [](ipc::Settings&) {};
  // Arming needs both sign-ins and a reason: an active tunnel, or auto-connect that is counted.
  // The signed-out row has the tunnel and the flag in its favour and is still not armed. The two
  // auto-connect rows differ just in the flag, which flips arm from true to false. Enabled is
  // separate from arm: it is true in unarmed rows too, and turns false here when IKEv2 is
  // selected.
  const Case cases[] = {
      {"signed out", false, true, VpnStatus::Connected, true, none, false, false, true},
      {"extension without its sign-in", true, false, VpnStatus::Disconnected, false, none, false,
       false, true},
      {"tunnel active", true, true, VpnStatus::Connected, false, none, false, true, true},
      {"tunnel down, kill switch only", true, true, VpnStatus::Disconnected, false, none, false,
       false, true},
      {"auto-connect counted", true, true, VpnStatus::Disconnected, true, kill_off_auto_wifi, false,
       true, true},
      {"auto-connect not counted", true, true, VpnStatus::Disconnected, false, kill_off_auto_wifi,
       false, false, true},
      {"IKEv2 selected", true, true, VpnStatus::Disconnected, true,
       [](ipc::Settings& s) { s.transport_mode = ipc::TransportMode::Ikev2; }, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native->calls.clear();
    native->token_value = c.token ? std::optional<std::string>("t") : std::nullopt;
    link->lock_state()->file.extension_token = c.extension_token;
    set_status(c.tunnel);
    // Made even when it is not installed, so that the count of its profiles can be checked to be
    // zero.
    auto handle = std::make_shared<FakeIkev2>();
    link->install_ikev2(c.ikev2_handle ? handle : nullptr);
    ipc::Settings settings = link::default_settings();
    c.change(settings);
    run(link::apply_profiles(*link, settings, c.auto_connect_flag));
    auto applied = native->calls_of("apply_profile");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].arm, c.arm);
    EXPECT_EQ(json::Json::parse(applied[0].text)["on_demand"]["enabled"], c.enabled);
    // The IKEv2 configuration gets its own profile, never armed without a lease.
    EXPECT_EQ(handle->profiles.size(), c.ikev2_handle ? 1u : 0u);
  }
}

TEST_F(ProfileTest, OutcomesAreLoggedExceptAMissingConfiguration) {
  const auto logged = [&](std::int32_t code, std::optional<std::string> message) {
    native->apply_answer = {code, std::move(message)};
    // A new capture per call keeps the lines of earlier calls out of the result.
    base::log::Capture capture;
    run(link::apply_vpn_profile(*link, link::default_settings(), true));
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      lines.push_back(std::string(record.level == base::log::Level::info ? "info " : "warn ") +
                      record.message);
    }
    return lines;
  };
  EXPECT_THAT(logged(0, "onDemand=1"), ElementsAre("info VPN profile applied: onDemand=1"));
  EXPECT_THAT(logged(3, std::nullopt), ::testing::IsEmpty());
  EXPECT_THAT(logged(1, "the VPN profile is not a JSON object"),
              ElementsAre("warn applying the VPN profile: the VPN profile is not a JSON object"));
}

// A later application never lands before an earlier one that is still under way.
TEST_F(ProfileTest, ApplicationsTakeTurnsInCallOrder) {
  native->hold_applies = true;
  ipc::Settings kill_on = link::default_settings();
  ipc::Settings kill_off = kill_on;
  kill_off.kill_switch = false;
  auto done = std::make_shared<int>(0);
  for (const auto& settings : {kill_on, kill_off}) {
    // The lambda captures nothing and takes its values as parameters: those live in the coroutine
    // frame, while captures would die with the temporary closure before the coroutine resumes.
    asio::co_spawn(
        context,
        [](Link& link, ipc::Settings settings, std::shared_ptr<int> done) -> asio::awaitable<void> {
          co_await link::apply_profiles(link, settings, false);
          ++*done;
        }(*link, settings, done),
        asio::detached);
  }
  // poll runs what is ready and returns. The first application is held and unanswered, so a second
  // recorded call here would mean that they overlap.
  context.poll();
  ASSERT_EQ(native->calls_of("apply_profile").size(), 1u);
  native->held_applies.front().complete(0, "first");
  native->held_applies.pop_front();
  context.poll();
  auto applied = native->calls_of("apply_profile");
  ASSERT_EQ(applied.size(), 2u);
  // Kill switch on, then off, matches the order of the loop, so the later settings are the last to
  // be applied.
  EXPECT_EQ(json::Json::parse(applied[0].text)["kill_switch"]["include_all_networks"], true);
  EXPECT_EQ(json::Json::parse(applied[1].text)["kill_switch"]["include_all_networks"], false);
  native->held_applies.front().complete(0, "second");
  native->held_applies.pop_front();
  context.poll();
  EXPECT_EQ(*done, 2);
}

}  // namespace
}  // namespace qv::desktop_vpn
