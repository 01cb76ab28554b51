/*
 * Exercises the commands that read and change the VPN settings. With the tunnel up, a change goes
 * to the core and the settings it answers are stored; with the tunnel down, the change is made
 * locally on what the link keeps, and the window is told by an event. Either way the result is
 * saved to the link file and the profile is applied once, while a refusal or timeout leaves both
 * alone. Split tunnelling adds a handle that prepares the choice first and is given the result.
 */
#include "qv/desktop_vpn/settings.hpp"

#include <gmock/gmock.h>

#include "qv/desktop_vpn/profile.hpp"
#include "vpn_test_support.hpp"

namespace qv::desktop_vpn {
namespace {

using ::testing::ElementsAre;
using testing::VpnFixture;

// Gives both outcomes as compact JSON, so a plain-text error is expected with its quotes.
std::string text(const commands::Outcome& outcome) {
  return json::compact(outcome ? *outcome : outcome.error());
}

std::string settings_text(const ipc::Settings& settings) {
  return json::to_compact(settings);
}

class SettingsTest : public VpnFixture {};

// Each change command, answered by the core, made locally, refused, timed out.
TEST_F(SettingsTest, ChangeCommandsByOutcome) {
  struct Case {
    std::string command;
    std::string args;
    std::string request_type;
    // The same edit the command should make locally, used to work out the expected settings.
    std::function<void(ipc::Settings&)> change;
  };
  const Case cases[] = {
      {"set_transport_mode", R"({"mode":"stealth"})", "set_transport_mode",
       [](ipc::Settings& s) { s.transport_mode = ipc::TransportMode::Stealth; }},
      {"set_openvpn_transport", R"({"transport":"tcp"})", "set_openvpn_transport",
       [](ipc::Settings& s) { s.openvpn_transport = ipc::OpenVpnTransport::Tcp; }},
      {"set_kill_switch", R"({"enabled":false})", "set_kill_switch",
       [](ipc::Settings& s) { s.kill_switch = false; }},
      {"set_filters",
       R"({"filters":{"ad_block":true,"anti_malware":false,"family_safe_mode":true}})",
       "set_filters",
       [](ipc::Settings& s) {
         s.filters = {true, false, true};
       }},
      {"set_auto_connect", R"({"enabled":true})", "set_auto_connect",
       [](ipc::Settings& s) { s.auto_connect = true; }},
      {"set_auto_connect_target", R"({"target":{"type":"location","location":"de-fra"}})",
       "set_auto_connect_target",
       [](ipc::Settings& s) {
         s.auto_connect_target = ipc::auto_connect_target::Location{"de-fra"};
       }},
      {"set_auto_connect_networks", R"({"networks":"any_wifi"})", "set_auto_connect_networks",
       [](ipc::Settings& s) { s.auto_connect_networks = ipc::AutoConnectNetworks::AnyWifi; }},
  };
  // What the link held before; a local change alters exactly one member of it.
  ipc::Settings stored = link::default_settings();
  // Values that the commands in the table do not touch, so an edit that rebuilt the settings from
  // defaults would lose them and fail.
  stored.split_tunnel.enabled = true;
  stored.split_tunnel.domains = {"example.com"};
  ipc::Settings from_core;
  from_core.filters.ad_block = true;
  // No change in the table picks OpenVpn, so a local edit cannot pass for the core's answer.
  from_core.transport_mode = ipc::TransportMode::OpenVpn;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Answered: the core's settings become the app's; the app emits nothing of its own.
    {
      link->lock_state()->file.settings = stored;
      native->calls.clear();
      set_status(VpnStatus::Connected);
      core_answers([&](const ipc::Request&) { return ipc::response::Settings{from_core}; });
      // Events pile up over the whole test, so the count is compared before and after; the local
      // block below looks at the last one.
      const auto before = events("service-event").size();
      auto outcome = invoke(c.command, c.args);
      EXPECT_EQ(text(outcome), settings_text(from_core));
      EXPECT_THAT(sent_types(), ElementsAre(c.request_type));
      EXPECT_EQ(link->lock_state()->file.settings, from_core);
      EXPECT_EQ(desktop_link::decode_link_file(file_text())->settings, from_core);
      EXPECT_EQ(events("service-event").size(), before);
      EXPECT_EQ(native->calls_of("apply_profile").size(), 1u);
    }
    // Local: the tunnel is down; one member changes, the window hears of it.
    {
      link->lock_state()->file.settings = stored;
      native->calls.clear();
      set_status(VpnStatus::Disconnected);
      ipc::Settings expected = stored;
      c.change(expected);
      auto outcome = invoke(c.command, c.args);
      EXPECT_EQ(text(outcome), settings_text(expected));
      EXPECT_TRUE(sent_types().empty());
      EXPECT_EQ(desktop_link::decode_link_file(file_text())->settings, expected);
      EXPECT_EQ(events("service-event").back(),
                R"({"type":"settings_changed","settings":)" + settings_text(expected) + "}");
      EXPECT_EQ(native->calls_of("apply_profile").size(), 1u);
    }
    // Refused and timed out: nothing stored, no profile.
    for (bool refused : {true, false}) {
      // The blocks above saved other settings; starting again from stored makes a write by a
      // failed change visible.
      link->lock_state()->file.settings = stored;
      native->calls.clear();
      set_status(VpnStatus::Connected);
      // The return type is spelled out because the two returns have different types, from which
      // none could be deduced.
      core_answers([&](const ipc::Request&) -> std::optional<ipc::Response> {
        if (!refused) return std::nullopt;
        return ipc::response::Error{"not now", ipc::Problem::LocationUnavailable};
      });
      auto outcome = invoke(c.command, c.args);
      // A refusal keeps its problem and comes out as an object; silence gives a plain text.
      EXPECT_EQ(text(outcome), refused ? R"({"message":"not now","problem":"location_unavailable"})"
                                       : R"("the VPN core did not answer")");
      EXPECT_EQ(link->lock_state()->file.settings, stored);
      EXPECT_TRUE(native->calls_of("apply_profile").empty());
      // The unanswered request of the timed-out run is dropped here, so it does not carry over
      // into the next command.
      native->pending.clear();
    }
  }
}

TEST_F(SettingsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  const struct {
    std::string command;
    std::string args;
    std::string error;
  } cases[] = {
      {"set_kill_switch", "{}",
       R"("invalid args `enabled` for command `set_kill_switch`: command set_kill_switch missing required key enabled")"},
      {"set_kill_switch", R"({"enabled":"yes"})",
       R"("invalid args `enabled` for command `set_kill_switch`: invalid type: string \"yes\", expected a boolean")"},
      {"set_transport_mode", R"({"mode":"carrier-pigeon"})",
       R"("invalid args `mode` for command `set_transport_mode`: unknown variant `carrier-pigeon`, expected one of `automatic`, `wire_guard`, `stealth`, `openvpn`, `ikev2`")"},
  };
  // With the tunnel up, a command that got past the checks would send a request, which the empty
  // call list at the end rules out.
  set_status(VpnStatus::Connected);
  for (const auto& c : cases) {
    EXPECT_EQ(text(invoke(c.command, c.args)), c.error);
  }
  EXPECT_TRUE(native->calls.empty());
}

TEST_F(SettingsTest, TwoLocalChangesBothLand) {
  set_status(VpnStatus::Disconnected);
  // Both requests have names so that they outlive the awaitables, which are run further down.
  ipc::Request kill = ipc::request::SetKillSwitch{false};
  ipc::Request filters = ipc::request::SetFilters{{true, true, true}};
  auto first = link::change_settings(
      *link, kill, [](ipc::Settings& s) { s.kill_switch = false; }, false);
  // Created before the first has run. It must still edit what the first stored: working from
  // earlier settings would bring the kill switch back on.
  auto second = link::change_settings(
      *link, filters,
      [](ipc::Settings& s) {
        s.filters = {true, true, true};
      },
      false);
  run(std::move(first));
  run(std::move(second));
  auto stored = link::settings(*link);
  EXPECT_FALSE(stored.kill_switch);
  EXPECT_EQ(stored.filters, (ipc::Filters{true, true, true}));
}

TEST_F(SettingsTest, ReadsFallBackToWhatTheLinkKeeps) {
  set_status(VpnStatus::Disconnected);
  EXPECT_EQ(text(invoke("vpn_settings")), settings_text(link::default_settings()));
  // Nothing is stored and the tunnel is down, so a built-in list is given; it has no ikev2 entry,
  // although set_transport_mode knows that mode.
  EXPECT_EQ(
      text(invoke("transport_options")),
      R"([{"mode":"automatic","name":"Automatic"},{"mode":"wire_guard","name":"WireGuard"},{"mode":"stealth","name":"Tessline"},{"mode":"openvpn","name":"OpenVPN"}])");
  EXPECT_TRUE(file_text().empty()) << "reads that fall back write nothing";

  set_status(VpnStatus::Connected);
  // A single entry, so it cannot be mistaken for the built-in list of four.
  const std::vector<ipc::TransportOption> offered = {{ipc::TransportMode::OpenVpn, "OpenVPN"}};
  core_answers([&](const ipc::Request&) { return ipc::response::TransportOptions{offered}; });
  EXPECT_EQ(text(invoke("transport_options")), R"([{"mode":"openvpn","name":"OpenVPN"}])");
  // The core's last list is kept and outlives the tunnel: the same single entry is now answered
  // from the link.
  set_status(VpnStatus::Disconnected);
  EXPECT_EQ(text(invoke("transport_options")), R"([{"mode":"openvpn","name":"OpenVPN"}])");
  EXPECT_EQ(desktop_link::load_link_file(file_path()).transports, offered);
  EXPECT_TRUE(native->calls_of("apply_profile").empty());
}

// The split handle of the tests: records what it is given.
class RecordingSplit final : public SplitHandle {
 public:
  Result<ipc::SplitTunnel, std::string> prepare(const ipc::SplitTunnel& choice) override {
    // With refuse set, prepare fails with that text and no signatures are made.
    if (refuse) return unexpected(std::string(*refuse));
    ipc::SplitTunnel prepared = choice;
    // The made-up signature, id./opt/a for /opt/a, lets a test tell the prepared choice from the
    // raw one.
    for (const auto& app : choice.apps) prepared.app_signatures.push_back({app, "id." + app, {}});
    return prepared;
  }
  asio::awaitable<void> apply(ipc::SplitTunnel choice, bool connected) override {
    applied.emplace_back(std::move(choice), connected);
    co_return;
  }
  std::optional<std::string> refuse;
  // The flag is the connected argument, kept next to its choice in call order.
  std::vector<std::pair<ipc::SplitTunnel, bool>> applied;
};

class SplitTunnelTest : public VpnFixture {
 protected:
  // Member initialisers run before the constructor body, so split already points at a handle here
  // although it is declared below.
  SplitTunnelTest() { link->install_split(split); }
  std::shared_ptr<RecordingSplit> split = std::make_shared<RecordingSplit>();
};

TEST_F(SplitTunnelTest, TunnelDownStoresThePreparedChoiceLocally) {
  set_status(VpnStatus::Disconnected);
  // The arguments carry no signatures; the one expected below can come just from prepare.
  auto outcome = invoke("set_split_tunnel",
                        R"({"splitTunnel":{"enabled":true,"mode":"exclude","apps":["/opt/a"]}})");
  ipc::Settings expected = link::default_settings();
  expected.split_tunnel.enabled = true;
  expected.split_tunnel.mode = ipc::SplitMode::Exclude;
  expected.split_tunnel.apps = {"/opt/a"};
  expected.split_tunnel.app_signatures = {{"/opt/a", "id./opt/a", {}}};
  EXPECT_EQ(text(outcome), settings_text(expected));
  EXPECT_EQ(desktop_link::load_link_file(file_path()).settings, expected);
  // ElementsAre with one element also checks that no second event was sent.
  EXPECT_THAT(events("service-event"), ElementsAre(R"({"type":"settings_changed","settings":)" +
                                                   settings_text(expected) + "}"));
  ASSERT_EQ(split->applied.size(), 1u);
  // The handle gets the prepared choice, and false because the tunnel is down.
  EXPECT_EQ(split->applied[0], std::make_pair(expected.split_tunnel, false));
  EXPECT_EQ(native->calls_of("apply_profile").size(), 1u);
}

TEST_F(SplitTunnelTest, RunningTunnelAsksTheCoreAndFollowsItsStatus) {
  // Reasserting counts as running when choosing whom to ask, but the handle is then told false:
  // for it, just Connected counts as connected.
  for (VpnStatus status : {VpnStatus::Connected, VpnStatus::Reasserting}) {
    split->applied.clear();
    set_status(status);
    ipc::Settings from_core;
    from_core.split_tunnel.enabled = true;
    from_core.split_tunnel.domains = {"example.com"};
    core_answers([&](const ipc::Request&) { return ipc::response::Settings{from_core}; });
    const auto before = events("service-event").size();
    auto outcome =
        invoke("set_split_tunnel", R"({"splitTunnel":{"enabled":true,"domains":["example.com"]}})");
    EXPECT_EQ(text(outcome), settings_text(from_core));
    EXPECT_EQ(events("service-event").size(), before);
    ASSERT_EQ(split->applied.size(), 1u);
    EXPECT_EQ(split->applied[0].second, status == VpnStatus::Connected);
  }
}

TEST_F(SplitTunnelTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    VpnStatus status;
    std::optional<std::string> prepare_refusal;
    // None leaves a request unanswered. The prepare row relies on it: had the core been asked, the
    // error would be the timeout text and not the refusal.
    std::optional<ipc::Response> core;
    std::string args;
    std::string error;
  };
  // An answer of the wrong type fails with that answer's JSON in the error. With the tunnel down
  // the choice is checked locally, so a bad domain and apps in include mode are refused before
  // anything is stored.
  const Case cases[] = {
      {"prepare", VpnStatus::Connected, "not an app: /opt/x", std::nullopt,
       R"({"splitTunnel":{"enabled":true,"apps":["/opt/x"]}})", R"("not an app: /opt/x")"},
      {"unexpected answer", VpnStatus::Connected, std::nullopt,
       ipc::Response(ipc::response::State{ipc::tunnel_state::Disconnected{}}),
       R"({"splitTunnel":{"enabled":true}})",
       R"("unexpected response: {\"type\":\"state\",\"state\":{\"type\":\"disconnected\"}}")"},
      // Stored while the tunnel is down, the core would drop it at its next start.
      {"local refusal", VpnStatus::Disconnected, std::nullopt, std::nullopt,
       R"({"splitTunnel":{"enabled":true,"domains":["not a domain"]}})",
       R"("not a domain: not a domain")"},
      {"local include apps", VpnStatus::Disconnected, std::nullopt, std::nullopt,
       R"({"splitTunnel":{"enabled":true,"mode":"include","apps":["/opt/a"]}})",
       R"x("on Linux, the apps chosen bypass the VPN (exclude mode only)")x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    split->refuse = c.prepare_refusal;
    set_status(c.status);
    core_answers([&](const ipc::Request&) { return c.core; });
    EXPECT_EQ(text(invoke("set_split_tunnel", c.args)), c.error);
    // Still empty, without even the defaults: a refused choice must not create settings.
    EXPECT_EQ(link->lock_state()->file.settings, std::nullopt);
    EXPECT_TRUE(split->applied.empty());
    EXPECT_TRUE(native->calls_of("apply_profile").empty());
  }
}

}  // namespace
}  // namespace qv::desktop_vpn
