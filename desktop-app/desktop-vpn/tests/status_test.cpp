/*
 * Checks what the window is told about the VPN service: the set-up status and its events, the JSON
 * answers of small commands, and traffic statistics that outlive a session. Typically a test puts
 * the link into a state, by native status reports or by writing to its locked state, then compares
 * compact JSON texts. A fake native layer plays the core, and its scripted answers decide whether
 * statistics come from the core or from the copy kept in the link file.
 */
#include <gmock/gmock.h>

#include "qv/desktop_vpn/setup_status.hpp"
#include "qv/desktop_vpn/small_commands.hpp"
#include "qv/desktop_vpn/statistics.hpp"
#include "vpn_test_support.hpp"

namespace qv::desktop_vpn {
namespace {

using ::testing::ElementsAre;
using testing::FakeIkev2;
using testing::VpnFixture;
namespace step = desktop_link::setup_step;

// An answer and an error are both JSON values and fold into one string, so a test sees the text
// but not whether the command failed.
std::string text(const commands::Outcome& outcome) {
  return json::compact(outcome ? *outcome : outcome.error());
}

class SetupStatusTest : public VpnFixture {};

TEST_F(SetupStatusTest, StatusFromTheLinkState) {
  struct Case {
    std::string name;
    std::optional<desktop_link::SetupStep> extension;
    std::optional<VpnStatus> reported;
    bool refused;
    std::string json;
  };
  // The extension's step outranks the tunnel: in the approval case the tunnel is reported
  // Connected, yet "connected" is false. A refused VPN permission differs: it adds a setup step
  // but leaves "connected" true and the error null.
  const Case cases[] = {
      {"before any report", std::nullopt, std::nullopt, false,
       R"({"connected":false,"error":"the VPN configuration is loading","setup":{"kind":"starting"},"permissions":{"extension":null,"vpn_configuration":"checking"}})"},
      {"no configuration yet", std::nullopt, VpnStatus::Invalid, false,
       R"({"connected":true,"error":null,"permissions":{"extension":null,"vpn_configuration":"not_added"}})"},
      {"permission refused", std::nullopt, VpnStatus::Disconnected, true,
       R"({"connected":true,"error":null,"setup":{"kind":"vpn_permission"},"permissions":{"extension":null,"vpn_configuration":"refused"}})"},
      {"approval", step::Approval{step::Pane::LoginItems}, VpnStatus::Connected, false,
       R"({"connected":false,"error":"the network extension waits for the user's approval","setup":{"kind":"approval","pane":"login_items"},"permissions":{"extension":{"kind":"approval","pane":"login_items"},"vpn_configuration":"ready"}})"},
      {"failed", step::Failed{"code 4"}, std::nullopt, false,
       R"({"connected":false,"error":"the network extension could not be installed: code 4","setup":{"kind":"failed","detail":"code 4"},"permissions":{"extension":{"kind":"failed","detail":"code 4"},"vpn_configuration":"checking"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link of its own for each case, since a step or refusal left behind would show in the next
    // one. The window is shared, so its last event is the one compared.
    auto fresh = std::make_shared<Link>(std::make_shared<native_vpn::NativeBridge>(native),
                                        std::nullopt, window, clock, &clock);
    {
      auto state = fresh->lock_state();
      state->extension_step = c.extension;
      state->vpn_permission_refused = c.refused;
    }
    if (c.reported) fresh->on_native_status(native_vpn::native_status::Tunnel{*c.reported});
    link::emit_service_status(*fresh);
    EXPECT_EQ(events("service-status").back(), c.json);
    EXPECT_EQ(json::compact(link::setup_status_json(link::setup_status(*fresh))), c.json);
  }
}

// An emission that repeats the last status is dropped. The refusal starts as false, so setting
// false changes nothing; the first true sends the second event and the repeated true sends none.
TEST_F(SetupStatusTest, OneEventPerChange) {
  link::emit_service_status(*link);
  link::emit_service_status(*link);
  EXPECT_EQ(events("service-status").size(), 1u);
  link::set_permission_refused(*link, false);
  EXPECT_EQ(events("service-status").size(), 1u);
  link::set_permission_refused(*link, true);
  link::set_permission_refused(*link, true);
  EXPECT_EQ(events("service-status").size(), 2u);
}

// The command answers from the status kept in the link and does not work it out anew: a computed
// one would carry the "loading" error and the permissions, as in the "before any report" case.
TEST_F(SetupStatusTest, InitialStatusHasNoStepAndNoPermissions) {
  EXPECT_EQ(text(invoke("service_status")), R"({"connected":false,"error":null})");
}

TEST_F(SetupStatusTest, StepTexts) {
  const std::pair<desktop_link::SetupStep, std::string> cases[] = {
      {step::Starting{}, "the network extension is starting"},
      {step::Restart{}, "the network extension is ready after a restart of the Mac"},
      {step::Move{}, "the app is not in the Applications folder"},
      {step::VpnPermission{}, "the VPN permission was not given"},
  };
  for (const auto& [setup, expected] : cases) EXPECT_EQ(link::describe(setup), expected);
}

class SmallCommandsTest : public VpnFixture {
 protected:
  void write_preferences_file(std::string_view content) {
    std::ofstream(folder.path() / "from-1.x.json") << content;
  }
};

// A file that cannot be read as a whole counts as no file: after a repeated key, a value of the
// wrong type or text behind the object, nothing of it is kept. An unknown key is passed over. The
// array form takes its values by position: favourites, language, location, theme.
TEST_F(SmallCommandsTest, LegacyPreferencesFile) {
  const std::string empty = R"({"favourites":[],"language":null,"location":null,"theme":null})";
  const struct {
    std::optional<std::string> file;
    std::string answer;
  } cases[] = {
      {std::nullopt, empty},
      {R"({"theme":"dark"})",
       R"({"favourites":[],"language":null,"location":null,"theme":"dark"})"},
      {R"({"theme":"dark","theme":"light"})", empty},
      {R"({"theme":1})", empty},
      {R"({"theme":"dark"} x)", empty},
      {R"({"location":"de","favourites":["a","b"],"other":true,"language":"fr"})",
       R"({"favourites":["a","b"],"language":"fr","location":"de","theme":null})"},
      {R"([["a"],"fr",null,"dark"])",
       R"({"favourites":["a"],"language":"fr","location":null,"theme":"dark"})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(folder.path() / "from-1.x.json");
    if (c.file) write_preferences_file(*c.file);
    EXPECT_EQ(text(invoke("legacy_preferences")), c.answer) << c.file.value_or("(none)");
  }
  // The writer gives back what the reader takes.
  Preferences written{{"x"}, "de", std::nullopt, "light"};
  ASSERT_TRUE(save_preferences(folder.path(), written));
  EXPECT_EQ(legacy_preferences(folder.path()), written);
}

TEST_F(SmallCommandsTest, FixedAnswersAndTheErrorForm) {
  EXPECT_EQ(text(invoke("form_factor")), R"("desktop")");
  EXPECT_EQ(form_factor_name(1), "tablet");
  EXPECT_EQ(form_factor_name(7), "phone");
  EXPECT_EQ(text(invoke("open_vpn_settings")),
            R"("the VPN permission is given by an administrator of this computer")");
  EXPECT_EQ(text(invoke("mac_connect_pressed")), "null");
  EXPECT_TRUE(link->lock_state()->connect_pressed);

  using desktop_link::LinkError;
  // A core error with a known problem becomes an object, so the window can read the problem by
  // name; without one, the error is the bare message string.
  EXPECT_EQ(json::compact(link::into_invoke_error(
                LinkError::Core{"gone", ipc::Problem::LocationUnavailable})),
            R"({"message":"gone","problem":"location_unavailable"})");
  EXPECT_EQ(json::compact(link::into_invoke_error(LinkError::Core{"gone", std::nullopt})),
            R"("gone")");
  EXPECT_EQ(
      json::compact(link::into_invoke_error(LinkError::Failed{"the VPN core did not answer"})),
      R"("the VPN core did not answer")");
}

TEST(TrafficCounterTest, FoldsReadings) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // A first reading counts in full. A reading below the last one is a wrap or a restart: after
  // 2^32 - 296 a reading of 200 adds 296 + 200 = 496, while after 5000 it adds 200, the new count
  // from zero. An equal reading adds 0, so 100, 150, 150 gives 100 + 50 + 0 = 150.
  const struct {
    std::vector<std::uint64_t> readings;
    std::uint64_t start_total;
    std::uint64_t total;
  } cases[] = {
      {{7000}, 0, 7000},
      {{(1ull << 32) - 296, 200}, 0, (1ull << 32) - 296 + 496},  // 32-bit wrap
      {{5000, 200}, 0, 5200},                                    // restart
      {{100, 150, 150}, 0, 150},
      {{10}, kMax - 5, kMax},  // saturates
  };
  for (const auto& c : cases) {
    desktop_link::TrafficCounter counter;
    // Presets a total near the maximum: 5 below it, a reading of 10 would pass the end of 64 bits,
    // and the total must stay at the maximum instead of starting again near zero.
    counter.total = c.start_total;
    for (auto reading : c.readings) counter.update(reading);
    EXPECT_EQ(counter.total, c.total);
  }
}

class StatisticsTest : public VpnFixture {};

TEST_F(StatisticsTest, CoreAnswerIsKeptAndStandsInLater) {
  EXPECT_EQ(text(invoke("statistics")), R"({"session":null,"history":[]})");
  EXPECT_TRUE(file_text().empty());

  ipc::Statistics from_core;
  from_core.history.push_back({{"de-fra"}, 10, 20, 300, 400});
  set_status(VpnStatus::Connected);
  core_answers([&](const ipc::Request&) { return ipc::response::Statistics{from_core}; });
  EXPECT_EQ(text(invoke("statistics")), json::to_compact(from_core));
  EXPECT_EQ(desktop_link::load_link_file(file_path()).statistics, from_core);

  // Taken after the core's answer was stored. Both rounds below answer from the kept copy, once
  // with the tunnel down and once with the core refusing, and neither may write the file again.
  const auto written = std::filesystem::last_write_time(file_path());
  for (VpnStatus status : {VpnStatus::Disconnected, VpnStatus::Connected}) {
    set_status(status);
    core_answers([](const ipc::Request&) -> std::optional<ipc::Response> {
      return ipc::response::Error{"no", std::nullopt};
    });
    EXPECT_EQ(text(invoke("statistics")), json::to_compact(from_core));
  }
  EXPECT_EQ(std::filesystem::last_write_time(file_path()), written);
}

TEST_F(StatisticsTest, TheSessionTheCoreReportedEndsInTheHistoryWhenTheTunnelGoesDown) {
  ipc::Statistics from_core;
  from_core.session = ipc::LiveSession{100, {"de-fra", "nl-ams"}, 3000, 4000, {}};
  // Fills the history to its limit, so the ended session has to push out an entry. The entries end
  // at 1, 2, 3 and so on, which shows afterwards where they moved.
  for (std::size_t i = 0; i < link::kHistoryLimit; ++i) {
    from_core.history.push_back({{"old"}, i, i + 1, 0, 0});
  }
  set_status(VpnStatus::Connected);
  core_answers([&](const ipc::Request&) { return ipc::response::Statistics{from_core}; });
  ASSERT_EQ(text(invoke("statistics")), json::to_compact(from_core));

  native->on_stop = [&] { set_status(VpnStatus::Disconnected); };
  EXPECT_EQ(text(invoke("vpn_disconnect")), R"({"type":"disconnected"})");
  const std::string ended = R"({"locations":["de-fra","nl-ams"],"started_at":100,"ended_at":)" +
                            std::to_string(clock.unix_seconds()) +
                            R"(,"rx_bytes":3000,"tx_bytes":4000})";
  const auto answered = json::Json::parse(text(invoke("statistics")));
  EXPECT_TRUE(answered["session"].is_null());
  ASSERT_EQ(answered["history"].size(), link::kHistoryLimit);
  // The newest entry comes first: the ended session takes place 0, and the former first entry,
  // with ended_at 1, moves to place 1.
  EXPECT_EQ(answered["history"][0].dump(), ended);
  EXPECT_EQ(answered["history"][1]["ended_at"], 1);
  EXPECT_EQ(json::to_compact(*desktop_link::load_link_file(file_path()).statistics),
            answered.dump());

  // Once only, and never a session kept from an earlier run of the app.
  EXPECT_EQ(text(invoke("vpn_disconnect")), R"({"type":"disconnected"})");
  EXPECT_EQ(text(invoke("statistics")), answered.dump());
  // Puts a live session into the kept statistics without the core reporting it in this run. A
  // disconnect must leave it as it is instead of closing it with the present time.
  link->lock_state()->file.statistics = from_core;
  set_status(VpnStatus::Connected);
  EXPECT_EQ(text(invoke("vpn_disconnect")), R"({"type":"disconnected"})");
  EXPECT_EQ(link->lock_state()->file.statistics, from_core);
}

TEST_F(StatisticsTest, IkevTwoSessionFromItsCounters) {
  auto handle = std::make_shared<FakeIkev2>();
  link->install_ikev2(handle);
  {
    auto state = link->lock_state();
    state->file.ikev2 = desktop_link::Ikev2Held{"lease-1", "nl-ams", {}};
    state->file.statistics = ipc::Statistics{std::nullopt, {{{"de-fra"}, 1, 2, 3, 4}}};
  }
  set_ikev2_status(VpnStatus::Connected);
  // The session is built from the lease's location and these counters, received bytes first. The
  // one tunnel repeats the totals, and the history is the kept one.
  handle->traffic_reading = Ikev2Handle::Traffic{1000, 500};
  const std::string now = std::to_string(clock.unix_seconds());
  EXPECT_EQ(
      text(invoke("statistics")),
      R"({"session":{"started_at":)" + now +
          R"(,"locations":["nl-ams"],"rx_bytes":1000,"tx_bytes":500,"tunnels":[{"location":"nl-ams","rx_bytes":1000,"tx_bytes":500}]},"history":[{"locations":["de-fra"],"started_at":1,"ended_at":2,"rx_bytes":3,"tx_bytes":4}]})");
  link->lock_state()->ikev2_up_since = 77;
  // Without a reading the last one stands in, so the count stays at 1000 and does not fall to
  // zero.
  handle->traffic_reading.reset();
  auto again = json::Json::parse(text(invoke("statistics")));
  EXPECT_EQ(again["session"]["started_at"], 77);
  EXPECT_EQ(again["session"]["rx_bytes"], 1000);
  EXPECT_TRUE(native->calls_of("send").empty());
}

}  // namespace
}  // namespace qv::desktop_vpn
