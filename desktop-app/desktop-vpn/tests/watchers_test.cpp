/*
 * Tests how reports from the native layer drive the link, and how the app starts. A report goes as
 * kind, code and message into a channel; the watcher coroutine turns it into a status message,
 * updates the link's state, asks the core, applies profiles and tells the window. Other tests run
 * the start's choice between leaving the profile unarmed, arming it and connecting, or set up a
 * whole app over a temporary data folder. Coroutines move only when a test polls the context or
 * advances the virtual clock, so what they should find must be set before that step.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <fstream>

#include "log_lines.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/desktop_vpn/setup_link.hpp"
#include "qv/desktop_vpn/small_commands.hpp"
#include "qv/desktop_vpn/start_profiles.hpp"
#include "qv/desktop_vpn/status_watch.hpp"
#include "recording_host.hpp"
#include "vpn_test_support.hpp"

namespace qv::desktop_vpn {
namespace {

using namespace std::chrono_literals;
using desktop_link::SetupStep;
using desktop_link::VpnStatus;
using testing::VpnFixture;
namespace step = desktop_link::setup_step;

struct ReportCase {
  std::int32_t kind;
  std::int32_t code;
  std::optional<std::string> message;
  StatusMessage expected;
};

// Kind 0 is the packet tunnel and kind 2 IKEv2; kind 9 shows that an unknown kind is read as a
// set-up report, like kind 1. Set-up code 0 means that no step is left. Codes 100 and 104 give
// Failed with the text as its detail, "" when there is none; in the other rows the text is
// dropped.
TEST(StatusMessageTest, EachReportBecomesItsMessage) {
  const std::vector<ReportCase> cases = {
      {0, 3, std::nullopt, status_message::Tunnel{VpnStatus::Connected}},
      {0, 7, "ignored", status_message::Tunnel{VpnStatus::Invalid}},
      {2, 1, std::nullopt, status_message::Ikev2{VpnStatus::Disconnected}},
      {1, 0, "ignored", status_message::Setup{std::nullopt}},
      {1, 1, std::nullopt, status_message::Setup{step::Approval{step::Pane::LoginItems}}},
      {1, 3, std::nullopt, status_message::Setup{step::Restart{}}},
      {1, 103, std::nullopt, status_message::Setup{step::Move{}}},
      {1, 104, "the extension is damaged",
       status_message::Setup{step::Failed{"the extension is damaged"}}},
      {1, 100, std::nullopt, status_message::Setup{step::Failed{""}}},
      {9, 3, std::nullopt, status_message::Setup{step::Restart{}}},
  };
  for (const auto& report : cases) {
    EXPECT_EQ(status_message_from(report.kind, report.code, report.message), report.expected)
        << "kind " << report.kind << " code " << report.code;
  }
}

// Without the app's sign-in the answer is Unarmed, whatever else holds. Signed in, there must also
// be a reason to connect: auto-connect or a tunnel already running. Then `held` decides: with it
// arming is enough, without it the app has to connect itself. Both functions agree on these rows.
TEST(StartDecisionTest, PacketTunnelAndIkev2Decisions) {
  struct Case {
    bool signed_in, auto_connect, running, held;
    StartDecision packet_tunnel, ikev2;
  };
  // `held`: the extension's sign-in for the packet tunnel, a lease for IKEv2.
  const std::vector<Case> cases = {
      {false, true, true, true, StartDecision::Unarmed, StartDecision::Unarmed},
      {true, false, false, true, StartDecision::Unarmed, StartDecision::Unarmed},
      {true, true, false, true, StartDecision::Arm, StartDecision::Arm},
      {true, true, false, false, StartDecision::Connect, StartDecision::Connect},
      {true, false, true, true, StartDecision::Arm, StartDecision::Arm},
      {true, false, true, false, StartDecision::Connect, StartDecision::Connect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet_tunnel_decision(c.signed_in, c.auto_connect, c.running, c.held),
              c.packet_tunnel);
    EXPECT_EQ(ikev2_decision(c.signed_in, c.auto_connect, c.running, c.held), c.ikev2);
  }
  EXPECT_EQ(describe(StartDecision::Unarmed), "Unarmed");
}

// The status watcher on the fake native layer: messages go on the channel, the virtual clock
// paces the tick.
class WatcherTest : public VpnFixture {
 protected:
  // The watcher is spawned here but first runs when a test polls the context. The sender sits in
  // an optional so that the destructor can drop it early.
  WatcherTest() {
    auto [sender, receiver] = make_status_channel();
    sender_.emplace(std::move(sender));
    asio::co_spawn(context, watch_status(link, std::move(receiver), clock), asio::detached);
    // The default core: a state request hears Connected, whatever status the test reported, and
    // other requests get plain settings, so no request is left pending.
    native->core = [](const ipc::Request& request, std::uint64_t id) -> std::optional<std::string> {
      if (std::holds_alternative<ipc::request::GetState>(request)) {
        return testing::core_answer(id, ipc::response::State{ipc::tunnel_state::Connected{}});
      }
      return testing::core_answer(id, ipc::response::Settings{});
    };
  }
  // Drops the sending end of the channel first, then polls so the watcher can react, while the
  // link, clock and context, members of the base class, are still alive.
  ~WatcherTest() override {
    sender_.reset();
    context.poll();
  }

  // Sends one report and lets the watcher handle it.
  void report(std::int32_t kind, std::int32_t code) {
    status_sender (*sender_)(kind, code, std::nullopt);
    // A context that ran out of work is stopped, and poll() then returns at once; restart() clears
    // that, or the report could lie unhandled.
    context.restart();
    context.poll();
  }
  // Relies on VpnStatus having the same numbers as the native codes, such as 3 for Connected.
  void tunnel(VpnStatus status) { report(0, static_cast<std::int32_t>(status)); }
  void wait(std::chrono::milliseconds time) { clock.advance(time, context); }

  std::size_t get_states() const {
    std::size_t count = 0;
    for (const auto& call : native->calls_of("send")) {
      if (call.text.find("get_state") != std::string::npos) ++count;
    }
    return count;
  }

  qv::desktop_vpn::testing::LogLines log;
  std::optional<StatusSender> sender_;
};

TEST_F(WatcherTest, NoStateRequestWhileTheTunnelIsDownAndOneASecondWhileItRuns) {
  tunnel(VpnStatus::Disconnected);
  wait(5s);
  EXPECT_EQ(get_states(), 0u);
  EXPECT_TRUE(native->calls_of("send").empty());

  tunnel(VpnStatus::Connecting);
  const std::size_t after_report = get_states();
  EXPECT_EQ(after_report, 1u);
  // The report itself asked once. The ticks at 1, 2 and 3 seconds add three; the extra half second
  // keeps the end of the wait clear of a tick.
  wait(3500ms);
  EXPECT_EQ(get_states(), after_report + 3);
}

TEST_F(WatcherTest, TwoConnectedReportsApplyTheProfilesOnceAndAskForTheStateTwice) {
  tunnel(VpnStatus::Connected);
  const auto applied = native->calls_of("apply_profile").size();
  EXPECT_GE(applied, 1u);
  tunnel(VpnStatus::Connected);
  EXPECT_EQ(native->calls_of("apply_profile").size(), applied);
  // Each report asks for the state at once, and since the clock has not moved, no tick adds to the
  // two.
  EXPECT_EQ(get_states(), 2u);
  EXPECT_TRUE(std::holds_alternative<ipc::tunnel_state::Connected>(
      link->lock_state()->tunnel_state.value_or(ipc::tunnel_state::Disconnected{})));
}

// A kill switch changed elsewhere reaches the app on the next answer it gets, here the tick's
// state request after the tunnel reasserted: the window hears "settings_changed", the link keeps
// the settings and the profile is applied again with the kill switch's flags, off and back on.
TEST_F(WatcherTest, SettingsChangedOnATicksAnswerAfterAReassertReachTheWindowAndTheProfile) {
  ipc::Settings settings;
  settings.kill_switch = true;
  // The kept kill switch starts on, so the first round's "off" is a real change and the second
  // round turns it back.
  link->lock_state()->file.settings = settings;
  tunnel(VpnStatus::Connected);
  tunnel(VpnStatus::Reasserting);
  tunnel(VpnStatus::Connected);
  std::optional<ipc::Event> pending;
  for (const bool on : {false, true}) {
    settings.kill_switch = on;
    pending = ipc::Event(ipc::event::SettingsChanged{settings});
    // The exchange hands the event over with the first answer and empties `pending`. Later answers
    // carry no event, so one change cannot cause two profile applications, and an empty `pending`
    // after the wait proves that the tick asked.
    native->core = [&](const ipc::Request& request, std::uint64_t id) {
      std::vector<ipc::Event> events;
      if (pending) events.push_back(*std::exchange(pending, std::nullopt));
      if (std::holds_alternative<ipc::request::GetState>(request)) {
        return std::optional(testing::core_answer(
            id, ipc::response::State{ipc::tunnel_state::Connected{}}, std::move(events)));
      }
      return std::optional(testing::core_answer(id, ipc::response::Settings{}, std::move(events)));
    };
    const std::size_t applied = native->calls_of("apply_profile").size();
    wait(1s);
    EXPECT_FALSE(pending.has_value()) << "no tick asked the core";
    ASSERT_FALSE(events("service-event").empty());
    EXPECT_THAT(events("service-event").back(),
                ::testing::HasSubstr(fmt::format(R"("kill_switch":{})", on)));
    EXPECT_EQ(link->lock_state()->file.settings->kill_switch, on);
    const auto profiles = native->calls_of("apply_profile");
    ASSERT_EQ(profiles.size(), applied + 1) << "kill switch " << on;
    EXPECT_THAT(profiles.back().text,
                ::testing::HasSubstr(fmt::format(R"("include_all_networks":{})", on)));
  }
}

// The step from Connecting to Disconnected triggers the stop and the warning; the repeated
// Disconnected is no new end and must not trigger them again.
TEST_F(WatcherTest, ATunnelThatEndsWithoutTheExtensionsSignInStopsOnce) {
  constexpr std::string_view kWarning =
      "the tunnel ended without the extension's sign-in: On-Demand off";
  tunnel(VpnStatus::Connecting);
  tunnel(VpnStatus::Disconnected);
  tunnel(VpnStatus::Disconnected);
  EXPECT_EQ(log.count(kWarning), 1u);
  EXPECT_EQ(native->calls_of("stop").size(), 1u);

  // With the extension holding the sign-in, an ended tunnel is left to On-Demand.
  link->lock_state()->file.extension_token = true;
  tunnel(VpnStatus::Connecting);
  tunnel(VpnStatus::Disconnected);
  EXPECT_EQ(log.count(kWarning), 1u);
  EXPECT_EQ(native->calls_of("stop").size(), 1u);
}

// The core that gives up ends the tunnel at once, so its notice comes as the end's reason; the
// window hears it as the notice it is. Any other end's reason is no notice.
TEST_F(WatcherTest, ATunnelEndedByAGaveUpNoticeTellsTheWindowTheNotice) {
  // With the extension's sign-in noted, an ended tunnel is not stopped, so this test sees the
  // handling of the notice alone.
  link->lock_state()->file.extension_token = true;
  // The "notice" value decides: a problem without it, or with another value, gives nothing. In the
  // window's event the reason's "message" becomes "detail".
  const struct {
    std::optional<std::string> reason;
    std::string notice;  // "" for none
  } cases[] = {
      {R"({"message":"no handshake","problem":"server_not_responding","notice":"gave_up"})",
       R"({"type":"notice","notice":{"type":"gave_up","problem":"server_not_responding",)"
       R"("detail":"no handshake"}})"},
      {R"({"message":"refused","problem":"server_unreachable"})", ""},
      {R"({"message":"m","problem":null,"notice":"other"})", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.value_or("none"));
    tunnel(VpnStatus::Connected);
    // Set before the Disconnected report, because the watcher asks for the end's reason while
    // handling it.
    native->last_error_text = c.reason;
    // The window still holds the events of earlier cases, so the search starts behind them.
    const auto before = events("service-event").size();
    tunnel(VpnStatus::Disconnected);
    const auto emitted = events("service-event");
    std::vector<std::string> notices;
    for (auto event = emitted.begin() + static_cast<std::ptrdiff_t>(before); event != emitted.end();
         ++event) {
      if (event->find(R"("type":"notice")") != std::string::npos) notices.push_back(*event);
    }
    EXPECT_EQ(notices,
              c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
  }
  // The first case's notice is still kept after three more connections that ended without one.
  EXPECT_EQ(link->lock_state()->last_gave_up->detail, "no handshake");
}

TEST_F(WatcherTest, ConnectedAfterAStartWithTheTokenNotesTheExtensionsSignIn) {
  // Stands for a start that handed the app's token over. The Connected report is taken as proof
  // that the extension has it, and the note goes into the link file so that a later run of the app
  // finds it.
  link->lock_state()->token_sent = true;
  tunnel(VpnStatus::Connected);
  EXPECT_TRUE(link->lock_state()->file.extension_token);
  EXPECT_THAT(file_text(), ::testing::HasSubstr(R"("extension_token":true)"));
}

TEST_F(WatcherTest, SetupReportsReachTheWindowAsTheSetupStatus) {
  report(1, 1);
  EXPECT_EQ(link->lock_state()->extension_step,
            std::optional<SetupStep>(step::Approval{step::Pane::LoginItems}));
  ASSERT_FALSE(events("service-status").empty());
  EXPECT_THAT(events("service-status").back(),
              ::testing::HasSubstr(R"("setup":{"kind":"approval","pane":"login_items"})"));
  EXPECT_EQ(log.count("macOS setup: the network extension waits for the user's approval"), 1u);
  // Code 0 clears the step: an empty step stands for an enabled extension, in the state as in the
  // log.
  report(1, 0);
  EXPECT_EQ(link->lock_state()->extension_step, std::nullopt);
  EXPECT_EQ(log.count("macOS setup: the network extension is enabled"), 1u);
}

TEST_F(WatcherTest, ThreeFailedIkev2AttemptsInARowTurnOnDemandOffAndForgetTheLease) {
  auto ikev2 = std::make_shared<testing::FakeIkev2>();
  link->install_ikev2(ikev2);
  // One failed attempt is Connecting followed by Disconnected, with no Connected between them.
  const auto attempt = [&] {
    report(2, static_cast<std::int32_t>(VpnStatus::Connecting));
    report(2, static_cast<std::int32_t>(VpnStatus::Disconnected));
  };
  desktop_link::Ikev2Held lease;
  lease.lease_id = "lease-1";
  link->lock_state()->file.ikev2 = lease;
  attempt();
  attempt();
  EXPECT_TRUE(link->lock_state()->file.ikev2.has_value());
  attempt();
  EXPECT_EQ(log.count("IKEv2 failed 3 times in a row: On-Demand off"), 1u);
  EXPECT_FALSE(link->lock_state()->file.ikev2.has_value());
  // Past the third failure the count goes on and the next one turns On-Demand off again, as the
  // logged number 4 shows. The lease is already gone by then.
  attempt();
  EXPECT_EQ(log.count("IKEv2 failed 4 times in a row: On-Demand off"), 1u);

  // A Disconnected while the app's own IKEv2 connect runs is not counted; Connected resets.
  link->lock_state()->ikev2_connect_running = true;
  attempt();
  EXPECT_EQ(link->lock_state()->ikev2_failures, 4u);
  link->lock_state()->ikev2_connect_running = false;
  report(2, static_cast<std::int32_t>(VpnStatus::Connected));
  EXPECT_EQ(link->lock_state()->ikev2_failures, 0u);
  EXPECT_EQ(log.count("IKEv2 status: Disconnected -> Connected"), 1u);
}

class StartProfilesTest : public VpnFixture {
 protected:
  // Writes the status straight into the state, since no watcher runs in this fixture. The seen
  // flag goes with it, as if a report had come.
  void seen(VpnStatus status) {
    auto state = link->lock_state();
    state->tunnel_status = status;
    state->tunnel_status_seen = true;
  }
  qv::desktop_vpn::testing::LogLines log;
};

TEST_F(StartProfilesTest, WithoutATokenItWaitsTenSecondsThenLeavesTheProfileUnarmed) {
  native->token_value.reset();
  seen(VpnStatus::Disconnected);
  const auto started = clock.now();
  // run() advances the virtual clock in steps of 100 ms, so the ten seconds take no real time.
  run(start_profiles(link, false, clock));
  EXPECT_GE(clock.now() - started, 10s);
  EXPECT_EQ(log.count("VPN profile at the start: Unarmed (signed in false, running false, "
                      "auto-connect false, extension's sign-in false)"),
            1u)
      << ::testing::PrintToString(log.lines());
  // Unarmed is not the same as untouched: the profile is still applied, with `arm` false.
  ASSERT_FALSE(native->calls_of("apply_profile").empty());
  EXPECT_FALSE(native->calls_of("apply_profile").back().arm);
}

TEST_F(StartProfilesTest, TheExtensionsSignInLeavesTheConfigurationAlone) {
  seen(VpnStatus::Disconnected);
  link->lock_state()->file.extension_token = true;
  run(start_profiles(link, false, clock));
  // The fake records its operations but not the reading of the token, so this proves that nothing
  // was applied, started or stopped, although the app has a token of its own.
  EXPECT_TRUE(native->calls.empty());
  EXPECT_TRUE(link->lock_state()->start_checked);
}

TEST_F(StartProfilesTest, ATunnelActiveBeforeTheLookCountsAsRunning) {
  seen(VpnStatus::Connected);
  link->lock_state()->tunnel_was_active = true;
  link->lock_state()->file.location = "local";
  // The decision is logged even though the start is refused. Signed in by the fake's default
  // token, running, and without the extension's sign-in gives Connect, as in the last row of the
  // decision table.
  native->start_answer = {1, "refused"};
  run(start_profiles(link, false, clock));
  EXPECT_EQ(log.count("VPN profile at the start: Connect (signed in true, running true, "
                      "auto-connect false, extension's sign-in false)"),
            1u)
      << ::testing::PrintToString(log.lines());
}

class SetupLinkTest : public VpnFixture {
 protected:
  // `link` and `lock` start empty and are filled by setup_link(). A test that needs the reminder
  // or the 1.x settings sets `host`, `wall` or `read_1x` before that call. Apps made here share
  // one window, clock and native layer, so a second one stands for another start on the same
  // computer.
  AppHandle app_in(const std::filesystem::path& folder) {
    return {.executor = context.get_executor(),
            .native = native,
            .window = window,
            .clock = &clock,
            .data_folder = folder,
            .link = nullptr,
            .lock = std::nullopt,
            .host = nullptr,
            .wall = nullptr,
            .read_1x = nullptr};
  }
};

TEST_F(SetupLinkTest, TheLinkStartsFromItsFileAndASecondAppOfTheUserIsRefused) {
  const auto data = folder.path() / "data";
  std::filesystem::create_directories(data);
  desktop_link::LinkFile stored;
  stored.location = "de-fra";
  ASSERT_TRUE(desktop_link::write_link_file(data / desktop_link::kLinkFileName, stored));

  AppHandle first = app_in(data);
  ASSERT_TRUE(setup_link(first).has_value());
  ASSERT_NE(first.link, nullptr);
  EXPECT_EQ(first.link->lock_state()->file.location, "de-fra");
  EXPECT_EQ(first.link->file_path(), data / desktop_link::kLinkFileName);

  AppHandle second = app_in(data);
  // The first app still holds its lock, so the set-up fails with the fixed text and must not leave
  // a link in the second handle.
  auto refused = setup_link(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kAnotherAppRuns);
  EXPECT_EQ(second.link, nullptr);

  // Once the first app is gone the lock is free again.
  first.lock.reset();
  AppHandle third = app_in(data);
  EXPECT_TRUE(setup_link(third).has_value());
  EXPECT_TRUE(std::filesystem::exists(data / kAppLockName));
}

TEST_F(SetupLinkTest, WithoutADataFolderTheLinkLivesInMemory) {
  AppHandle app = app_in(folder.path());
  // Without a folder there is no place for the link file or the lock file, and the set-up still
  // succeeds.
  app.data_folder.reset();
  ASSERT_TRUE(setup_link(app).has_value());
  ASSERT_NE(app.link, nullptr);
  EXPECT_EQ(app.link->file_path(), std::nullopt);
  EXPECT_FALSE(app.lock.has_value());
}

}  // namespace
}  // namespace qv::desktop_vpn

namespace qv::desktop_vpn {
namespace {

// With a host, the set-up starts the setup reminder over the app's link: its file at once, and
// a notification once a permission has been missing for 15 minutes after connect was pressed.
TEST_F(SetupLinkTest, TheSetupReminderRunsOverTheHost) {
  const auto data = folder.path() / "data";
  auto host = std::make_shared<testing::RecordingHost>();
  AppHandle app = app_in(data);
  app.host = host;
  app.wall = &clock;
  ASSERT_TRUE(setup_link(app).has_value());
  context.restart();
  context.poll();
  EXPECT_TRUE(std::filesystem::exists(data / "setup-reminder.json"));
  EXPECT_EQ(app_host(), host);
  {
    // Set after the reminder's first turn: connect was pressed, the configuration is ready and the
    // extension still waits for approval, so one permission is missing.
    auto state = app.link->lock_state();
    state->connect_pressed = true;
    state->setup_status.permissions = desktop_link::Permissions{
        desktop_link::setup_step::Approval{}, desktop_link::VpnConfigurationState::Ready};
  }
  // Moves minute by minute, so the reminder gets a turn at each one. After 15 moves nothing may
  // show yet; the sixteenth brings exactly one notification.
  for (int minute = 0; minute < 15; ++minute) clock.advance(std::chrono::minutes(1), context);
  EXPECT_TRUE(host->notified().empty());
  clock.advance(std::chrono::minutes(1), context);
  ASSERT_EQ(host->notified().size(), 1u);
  EXPECT_EQ(host->notified()[0].first, "Quorvel VPN isn't set up yet");
  // The host is reached through a free function and outlives this test's app; left in place, it
  // would be seen by tests that run later in the process.
  set_app_host(nullptr);
}

// The 1.x settings reach an app without settings of its own, once: the marker stops the
// reader from being asked again.
TEST_F(SetupLinkTest, The1xSettingsAreCarriedOverOnce) {
  const auto data = folder.path() / "data";
  int reads = 0;
  auto reader = [&reads]() -> Result<from_1x::LegacyDefaults, std::string> {
    ++reads;
    from_1x::LegacyDefaults defaults;
    defaults.found = true;
    defaults.kill_switch = true;
    defaults.last_location = "fr-par";
    defaults.language = "fr";
    defaults.dark_mode = true;
    return defaults;
  };
  AppHandle app = app_in(data);
  app.read_1x = reader;
  ASSERT_TRUE(setup_link(app).has_value());
  EXPECT_EQ(reads, 1);
  {
    auto state = app.link->lock_state();
    ASSERT_TRUE(state->file.settings.has_value());
    EXPECT_TRUE(state->file.settings->kill_switch);
    EXPECT_EQ(state->file.location, "fr-par");
  }
  EXPECT_NE(desktop_link::load_link_file(data / desktop_link::kLinkFileName).settings,
            std::nullopt);
  ASSERT_EQ(events("service-event").size(), 1u);
  EXPECT_NE(events("service-event")[0].find("settings_changed"), std::string::npos);
  // Language, location and theme also go to the file that the "legacy_preferences" command reads;
  // dark_mode true is written as the theme "dark".
  EXPECT_EQ(legacy_preferences(data),
            (Preferences{{}, std::string("fr"), std::string("fr-par"), std::string("dark")}));
  EXPECT_TRUE(std::filesystem::exists(data / "settings-from-1.x"));

  app.lock.reset();
  AppHandle again = app_in(data);
  again.read_1x = reader;
  ASSERT_TRUE(setup_link(again).has_value());
  EXPECT_EQ(reads, 1);
}

// The app's own 1.x defaults domain, planted where the defaults live, carried over by the real
// reader once: its notes logged, its values in the settings, the marker stopping a second
// start even when the link has no settings by then.
TEST_F(SetupLinkTest, PlantedPreferencesAreCarriedOverOnce) {
  const auto config = folder.path() / "config";
  std::filesystem::create_directories(config);
  // The value is copied before setenv() runs, since that call may overwrite or free the text
  // getenv() pointed to.
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const auto domain = desktop_native::own_defaults_domain();
  ASSERT_TRUE(domain);
  // Several values need converting: the integer 1 counts as true, "London" becomes "london" and
  // "fr_FR" becomes "fr". The text "yes" is not taken as a boolean; it is logged and the default
  // is used.
  std::ofstream(config / (*domain + ".plist"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>security.killSwitch</key><true/>"
         "<key>security.splitTunneling</key><integer>1</integer>"
         "<key>security.splitTunneling.mode</key><string>domains</string>"
         "<key>security.splitTunneling.excludedDomains</key>"
         "<array><string> "
         "HTTPS://Bank.Example/login</string><string>*.bank.example</string></array>"
         "<key>security.autoconnect.wifi</key><string>yes</string>"
         "<key>lastSelectedLocation</key><string>London</string>"
         "<key>language</key><string>fr_FR</string>"
         "<key>isDarkMode</key><true/>"
         "</dict></plist>\n";
  qv::desktop_vpn::testing::LogLines log;
  const auto data = folder.path() / "data";
  AppHandle app = app_in(data);
  app.read_1x = from_1x::own_defaults_reader();
  ASSERT_TRUE(setup_link(app).has_value());
  {
    auto state = app.link->lock_state();
    ASSERT_TRUE(state->file.settings.has_value());
    const auto& settings = *state->file.settings;
    EXPECT_TRUE(settings.kill_switch);
    EXPECT_TRUE(settings.split_tunnel.enabled);
    EXPECT_EQ(settings.split_tunnel.domains, std::vector<std::string>{"bank.example"});
    EXPECT_EQ(state->file.location, "london");
  }
  EXPECT_EQ(legacy_preferences(data),
            (Preferences{{}, std::string("fr"), std::string("london"), std::string("dark")}));
  EXPECT_EQ(log.count("1.x's settings: defaults `security.autoconnect.wifi`: not a boolean, "
                      "default used"),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(std::filesystem::exists(data / "settings-from-1.x"));

  app.lock.reset();
  // With the link file gone the second app starts without settings, so it is the marker, not the
  // presence of settings, that keeps the reader's values out.
  std::filesystem::remove(data / desktop_link::kLinkFileName);
  AppHandle again = app_in(data);
  again.read_1x = from_1x::own_defaults_reader();
  ASSERT_TRUE(setup_link(again).has_value());
  EXPECT_EQ(again.link->lock_state()->file.settings, std::nullopt);
  // Puts the environment back for later tests in this process; a variable that was not set before
  // is removed, not left empty.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// A fresh install, or a domain holding none of 1.x's own keys, gives the real reader nothing to
// carry over: no settings (so no kill switch and no auto-connect to arm On-Demand), no event, no
// "from-1.x.json"; the marker keeps later starts from reading again.
TEST_F(SetupLinkTest, ADomainWithout1xKeysCarriesNothingOver) {
  struct Case {
    const char* name;
    std::optional<std::string> domain;
  };
  // The second domain comes close: "Security.killSwitch" differs from 1.x's key by one capital, so
  // keys must match in exact case.
  const Case cases[] = {
      {"no domain", std::nullopt},
      {"no 1.x key",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>NSWindow Frame SwiftUI.main</key><string>0 0 800 600</string>"
       "<key>vpn.tunnel.gatewayIP</key><string>10.0.0.1</string>"
       "<key>Security.killSwitch</key><true/>"
       "</dict></plist>\n"},
  };
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  for (const auto& [name, domain] : cases) {
    SCOPED_TRACE(name);
    // Separate config and data folders for each case, so the marker written by the first cannot
    // keep the second from reading.
    const auto config = folder.path() / name / "config";
    std::filesystem::create_directories(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (domain)
      std::ofstream(config / (*desktop_native::own_defaults_domain() + ".plist")) << *domain;
    const auto data = folder.path() / name / "data";
    AppHandle app = app_in(data);
    app.read_1x = from_1x::own_defaults_reader();
    // The window is shared by the cases, so the count before the set-up is the base to compare
    // with.
    const auto emitted = events("service-event").size();
    ASSERT_TRUE(setup_link(app).has_value());
    EXPECT_EQ(app.link->lock_state()->file.settings, std::nullopt);
    EXPECT_EQ(events("service-event").size(), emitted);
    EXPECT_FALSE(std::filesystem::exists(data / "from-1.x.json"));
    EXPECT_TRUE(std::filesystem::exists(data / "settings-from-1.x"));
    app.lock.reset();
  }
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// Nothing of 1.x found: only the marker.
TEST_F(SetupLinkTest, NothingOf1xWritesOnlyTheMarker) {
  const auto data = folder.path() / "data";
  AppHandle app = app_in(data);
  // `read_1x` stays null here, and the marker is written even so.
  ASSERT_TRUE(setup_link(app).has_value());
  EXPECT_TRUE(std::filesystem::exists(data / "settings-from-1.x"));
  EXPECT_FALSE(std::filesystem::exists(data / "from-1.x.json"));
  EXPECT_EQ(app.link->lock_state()->file.settings, std::nullopt);
}

}  // namespace
}  // namespace qv::desktop_vpn
