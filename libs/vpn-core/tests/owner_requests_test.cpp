/*
 * Sends app requests to an owner whose life cycle, platform and split tunnel are fakes, then
 * checks the answer, the owner's state, the published events and the files in its store. The life
 * cycle fake records its calls by name, so the tests can check their order or count them. What the
 * owner should load is saved to the store before `make_owner`. Where events matter, `published()`
 * is called first to drain those of the construction.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "file_size_limit.hpp"
#include "owner_test_support.hpp"
#include "qv/json/codec.hpp"

namespace qv::vpn_core::testing {
namespace {

namespace rq = ipc::request;
namespace ts = ipc::tunnel_state;
using log_level = base::log::Level;

// Binary mode keeps the bytes as written for exact comparison. A file that cannot be opened reads
// as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Sessions built here last 60 seconds and differ just by their start, which is enough to tell them
// apart.
ipc::PastSession past(std::uint64_t started_at) {
  return {{"de"}, started_at, started_at + 60, 10, 20};
}

// Starts from the store's defaults, so the kill switch is the one value a test sets itself.
ipc::Settings kill_switch(bool on) {
  ipc::Settings settings = Store::default_settings();
  settings.kill_switch = on;
  return settings;
}

using OwnerRequestsTest = OwnerTest;

// Saved kill switch settings must be in place before the owner is built, as it loads them then.
TEST_F(OwnerRequestsTest, ConnectWithTheKillSwitchOnBlocksThenStartsTheAttempt) {
  ASSERT_TRUE(store().save_settings(kill_switch(true)));
  Owner& owner = make_owner();

  // No answer comes yet: the reply is handed to the attempt, as `attempt_reply` shows below.
  EXPECT_FALSE(ask(rq::Connect{"secret-token", "de-fra"}).has_value());  // the attempt answers

  // The order matters: the former attempt and its peer are dealt with first, and the block stands
  // before the new attempt starts, so no traffic gets past it in between.
  EXPECT_EQ(life.calls, (std::vector<std::string>{"stop_attempt", "release_issued", "block:connect",
                                                  "bind_underlying", "start_attempt"}));
  ASSERT_TRUE(life.started.has_value());
  EXPECT_EQ(life.started->token, "secret-token");
  EXPECT_EQ(life.started->location, "de-fra");
  ASSERT_TRUE(life.attempt_reply.has_value());
  EXPECT_EQ(owner.state, ipc::TunnelState(ts::Connecting{"de-fra"}));
  // The comparison is of the whole file, which also shows that the token is not written to it.
  EXPECT_EQ(read_file(file("state.json")), "{\n  \"wanted\": true,\n  \"location\": \"de-fra\"\n}");
}

TEST_F(OwnerRequestsTest, ConnectWithTheKillSwitchOffDoesNotBlock) {
  ASSERT_TRUE(store().save_settings(kill_switch(false)));
  make_owner();

  ask(rq::Connect{"t", "nl"});

  EXPECT_EQ(life.count("block:connect"), 0);
  EXPECT_EQ(life.count("start_attempt"), 1);
}

// When the block fails, the request ends there: no attempt starts, the reply is given directly and
// the wish to be connected is withdrawn.
TEST_F(OwnerRequestsTest, ConnectRefusedByAnotherVpnAnswersAtOnceAndIsNotWanted) {
  Owner& owner = make_owner();  // no settings file: the kill switch is on
  life.block_succeeds = false;

  auto answer = ask(rq::Connect{"t", "nl"});

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::to_compact(*answer),
            R"({"type":"error","message":"Another VPN app is active","problem":"this_pc"})");
  EXPECT_EQ(life.count("not_wanted"), 1);
  EXPECT_EQ(life.count("start_attempt"), 0);
  EXPECT_FALSE(owner.stored.wanted);
}

// A switch of location closes the session's books at once, though the old tunnel stays up until it
// is replaced.
TEST_F(OwnerRequestsTest, ConnectWhileConnectedKeepsTheOldConnectionAndEndsTheSession) {
  Owner& owner = make_owner();
  owner.session_uses("de");
  owner.active = Active{std::make_shared<FakeConnection>("de", Traffic{100, 200}, "de-key"),
                        Intent{"t", "de"}};

  ask(rq::Connect{"t", "nl"});

  // The live connection's own peer is not handed back: it still carries the traffic.
  EXPECT_EQ(std::vector<std::string>(life.calls.begin(), life.calls.begin() + 4),
            (std::vector<std::string>{"stop_attempt", "forget_issued:de-key", "release_issued",
                                      "keep_until_replaced:de"}));
  EXPECT_EQ(life.count("block:connect"), 0);  // the old tunnel carries the traffic
  // The finished session takes its 100 and 200 bytes from the live connection's counters.
  ASSERT_EQ(owner.history.size(), 1u);
  EXPECT_EQ(owner.history[0].rx_bytes, 100u);
  EXPECT_EQ(owner.history[0].tx_bytes, 200u);
  EXPECT_FALSE(owner.session.has_value());
}

// Being blocked rests on the kill switch. Once that is off nothing holds the traffic, so the owner
// gives up the wish to be connected and shows Disconnected.
TEST_F(OwnerRequestsTest, KillSwitchOffWhileBlockedMakesTheVpnNotWanted) {
  Owner& owner = make_owner();
  owner.stored.wanted = true;
  owner.set_state(ts::Blocked{"x"});
  published();

  auto answer = ask(rq::SetKillSwitch{false});

  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<ipc::response::Settings>(*answer));
  EXPECT_EQ(life.count("not_wanted"), 1);
  EXPECT_FALSE(owner.stored.wanted);
  EXPECT_EQ(owner.state, ipc::TunnelState(ts::Disconnected{}));
}

// The VPN is wanted but neither connected nor connecting, so the new setting has to take effect at
// once instead of waiting for the next attempt.
TEST_F(OwnerRequestsTest, KillSwitchOnWhileWantedBlocksAndShowsBlocked) {
  ASSERT_TRUE(store().save_settings(kill_switch(false)));
  ASSERT_TRUE(store().save_state(State{true, "de"}));
  Owner& owner = make_owner();

  ask(rq::SetKillSwitch{true});

  EXPECT_EQ(life.count("block:kill switch turned on"), 1);
  EXPECT_EQ(owner.state,
            ipc::TunnelState(ts::Blocked{"The VPN connection ended without being disconnected"}));
}

TEST_F(OwnerRequestsTest, KillSwitchChangeWhileConnectingOnlySaves) {
  ASSERT_TRUE(store().save_settings(kill_switch(false)));
  ASSERT_TRUE(store().save_state(State{true, "de"}));
  Owner& owner = make_owner();
  // A pending retry counts as connecting, even with no attempt running at this moment. It is what
  // separates this case from the one above, where the same request blocks.
  owner.retry = Retry{Intent{"t", "de"}, clock.now()};

  ask(rq::SetKillSwitch{true});

  EXPECT_TRUE(owner.settings.kill_switch);
  EXPECT_EQ(life.count("block:kill switch turned on"), 0);
}

// An unchanged kill switch is answered like a changed one, but it is neither saved nor announced.
TEST_F(OwnerRequestsTest, KillSwitchWithTheCurrentValueWritesNothing) {
  make_owner();  // kill switch on, no settings file
  published();

  auto answer = ask(rq::SetKillSwitch{true});

  EXPECT_TRUE(std::holds_alternative<ipc::response::Settings>(*answer));
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
  EXPECT_TRUE(published().empty());
}

TEST_F(OwnerRequestsTest, ChangeSettingsSavesTellsTheHostAndAnnounces) {
  make_owner();
  published();
  // Forgets what the host was told during construction, so the final count of 2 comes from the two
  // rounds alone.
  platform.settings_told.clear();

  // Unlike the kill switch, this setting is not compared with its current value first.
  for (int round = 0; round < 2; ++round) {  // the same value is saved and announced again
    auto answer = ask(rq::SetTransportMode{ipc::TransportMode::Stealth});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(std::holds_alternative<ipc::response::Settings>(*answer));
    EXPECT_EQ(std::get<ipc::response::Settings>(*answer).settings.transport_mode,
              ipc::TransportMode::Stealth);
    auto events = published();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ipc::event::SettingsChanged>(events[0]));
    EXPECT_EQ(std::get<ipc::event::SettingsChanged>(events[0]).settings.transport_mode,
              ipc::TransportMode::Stealth);
  }
  EXPECT_EQ(platform.settings_told.size(), 2u);
  EXPECT_NE(read_file(file("settings.json")).find("\"transport_mode\": \"stealth\""),
            std::string::npos);
}

// Memory and disk part ways here: the change stays in the running owner although the save failed.
// The app gets the error, while neither the host nor the event subscribers hear of a change.
TEST_F(OwnerRequestsTest, AFailedSaveAnswersTheErrorButKeepsTheChange) {
  make_owner();
  published();
  platform.settings_told.clear();
  std::optional<ipc::Response> answer;
  {
    // The limit is confined to this block, so the checks after it run without it.
    testing::FileSizeLimit limit(4);  // nothing can be written
    answer = ask(rq::SetAutoConnect{true, "token"});
  }

  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<ipc::response::Error>(*answer));
  const auto& error = std::get<ipc::response::Error>(*answer);
  EXPECT_TRUE(error.message.starts_with("saving the settings: ")) << error.message;
  EXPECT_FALSE(error.problem.has_value());
  EXPECT_TRUE(logs.contains(log_level::error, "owner", error.message));
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(platform.settings_told.empty());

  // Asking again reads the settings in memory, where the change was kept.
  auto settings = ask(rq::GetSettings{});
  EXPECT_TRUE(std::get<ipc::response::Settings>(*settings).settings.auto_connect);
}

// Sizes are checked before anything is touched: 20000 ranges against 1024, and a name of 600 bytes
// against 256. The connect is held to the same name limit as the auto-connect target.
TEST_F(OwnerRequestsTest, OversizedSettingsAreRefusedWithTheTextAndNothingSaved) {
  Owner& owner = make_owner();
  // A copy, since the owner's own settings are compared with it after the three refusals.
  const ipc::Settings before = owner.settings;
  published();
  platform.settings_told.clear();
  ipc::SplitTunnel huge;
  huge.enabled = true;
  huge.ip_ranges.assign(20000, "10.0.0.0/8");
  const std::string long_name(600, 'x');
  const struct {
    ipc::Request request;
    std::string text;
  } cases[] = {
      {rq::SetSplitTunnel{huge}, "too many IP ranges (20000; at most 1024)"},
      {rq::SetAutoConnectTarget{ipc::auto_connect_target::Location{long_name}},
       "the location name is too long (600 bytes; at most 256)"},
      {rq::Connect{"t", long_name}, "the location name is too long (600 bytes; at most 256)"},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.request);
    ASSERT_TRUE(answer.has_value()) << c.text;
    ASSERT_TRUE(std::holds_alternative<ipc::response::Error>(*answer)) << c.text;
    EXPECT_EQ(std::get<ipc::response::Error>(*answer).message, c.text);
  }
  // Checked once after the loop, so one slip in any of the three cases is enough to fail.
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
  EXPECT_EQ(owner.settings, before);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(platform.settings_told.empty());
  EXPECT_EQ(life.count("start_attempt"), 0);
}

// Empty filters equal the defaults, so the first request changes nothing and leaves the connection
// alone.
TEST_F(OwnerRequestsTest, FiltersRedoTheConnectionOnlyWhenTheyChange) {
  make_owner();

  ask(rq::SetFilters{ipc::Filters{}});
  EXPECT_EQ(life.count("redo"), 0);

  ask(rq::SetFilters{ipc::Filters{true, false, true}});
  EXPECT_EQ(life.count("redo"), 1);
}

// A refusal by the split tunnel is passed on as the answer's message. Rules that are accepted take
// effect without redoing the connection.
TEST_F(OwnerRequestsTest, SplitTunnelRefusedOrUnchangedOrShownAgain) {
  Owner& owner = make_owner();
  ipc::SplitTunnel rules;
  rules.enabled = true;
  rules.domains = {"example.com"};

  split.refusal = "too many rules";
  auto refused = ask(rq::SetSplitTunnel{rules});
  EXPECT_EQ(json::to_compact(*refused),
            R"({"type":"error","message":"too many rules","problem":null})");
  EXPECT_TRUE(split.rules_set.size() == 1u);  // only the one handed over at construction

  split.refusal.reset();
  ipc::ConnectionInfo info;
  info.location = "de";
  // Puts the owner into Connected by hand, so that there is a shown state whose split status can
  // be renewed.
  owner.set_state(ts::Connected{info});
  ask(rq::SetSplitTunnel{rules});
  ASSERT_EQ(split.rules_set.size(), 2u);
  const auto& shown = std::get<ts::Connected>(owner.state);
  EXPECT_TRUE(std::holds_alternative<ipc::split_status::Active>(shown.info.split));
  EXPECT_EQ(life.count("redo"), 0);
}

// The open session is dropped along with the stored ones: the statistics afterwards have neither a
// session nor a history entry for it.
TEST_F(OwnerRequestsTest, SignOutDisconnectsAndForgetsTheHistory) {
  ASSERT_TRUE(store().save_history({past(100), past(50)}));
  Owner& owner = make_owner();
  owner.session_uses("de");

  auto answer = ask(rq::SignOut{});

  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<ipc::response::State>(*answer));
  EXPECT_EQ(life.count("disconnect"), 1);
  EXPECT_FALSE(std::filesystem::exists(file("history.json")));
  auto statistics = ask(rq::GetStatistics{});
  EXPECT_EQ(json::to_compact(*statistics),
            R"({"type":"statistics","statistics":{"session":null,"history":[]}})");
}

TEST_F(OwnerRequestsTest, SignOutForgetsTheHistoryEvenWhenTheFileStays) {
  Owner& owner = make_owner();
  owner.history = {past(100)};
  // A directory with something in it stands where the file belongs, and removing such a directory
  // as if it were a file fails.
  std::filesystem::create_directories(file("history.json") / "stuck");  // cannot be removed

  auto answer = ask(rq::SignOut{});

  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<ipc::response::State>(*answer));
  // The sessions in memory are gone although the removal failed; the failure is logged as an error
  // and does not change the answer.
  EXPECT_TRUE(owner.history.empty());
  const auto records = logs.records();
  EXPECT_TRUE(std::ranges::any_of(records, [](const base::log::Record& record) {
    return record.level == log_level::error &&
           record.message.starts_with("forgetting the sessions: ");
  }));
}

// A location used twice is listed once, so de, nl, de gives de and nl. The totals are the
// session's own bytes plus the live counters: 1000 + 5 and 2000 + 7.
TEST_F(OwnerRequestsTest, StatisticsAddTheLiveConnectionToTheSession) {
  clock.set_unix_seconds(1'700'000'000);
  Owner& owner = make_owner();
  owner.session_uses("de");
  owner.session_uses("nl");
  owner.session_uses("de");
  owner.session->rx_bytes = 1000;
  owner.session->tx_bytes = 2000;
  auto live = std::make_shared<FakeConnection>("nl", Traffic{5, 7});
  owner.active = Active{live, Intent{"t", "nl"}};

  auto statistics = ask(rq::GetStatistics{});
  EXPECT_EQ(json::to_compact(*statistics),
            R"({"type":"statistics","statistics":{"session":{"started_at":1700000000,)"
            R"("locations":["de","nl"],"rx_bytes":1005,"tx_bytes":2007,)"
            R"("tunnels":[{"location":"nl","rx_bytes":5,"tx_bytes":7}]},"history":[]}})");

  // The total falls back to 1000, which also shows that the earlier answer did not write the live
  // bytes into the session. A tunnel whose counters cannot be read is left out of the list.
  live->traffic.reset();  // the counters cannot be read
  const auto without = owner.statistics();
  ASSERT_TRUE(without.session.has_value());
  EXPECT_EQ(without.session->rx_bytes, 1000u);
  EXPECT_TRUE(without.session->tunnels.empty());
}

// The cut happens when a session ends, not on loading. The new entry goes to the front and 19 of
// the old ones stay, those started at 1000 down to 982; the file is cut as well.
TEST_F(OwnerRequestsTest, TheEndOfASessionKeepsTwentyEntries) {
  std::vector<ipc::PastSession> loaded;
  for (std::uint64_t i = 0; i < 30; ++i) loaded.push_back(past(1000 - i));
  ASSERT_TRUE(store().save_history(loaded));
  Owner& owner = make_owner();
  EXPECT_EQ(owner.history.size(), 30u);  // loaded uncut

  owner.session_uses("fr");
  owner.end_session();

  ASSERT_EQ(owner.history.size(), 20u);
  EXPECT_EQ(owner.history[0].locations, std::vector<std::string>{"fr"});
  EXPECT_EQ(owner.history[1], past(1000));
  EXPECT_EQ(reopen().history().size(), 20u);
}

// Times are unsigned, so a plain conversion of -5 would wrap round to a huge number.
TEST_F(OwnerRequestsTest, NowBeforeNineteenSeventyIsZero) {
  Owner& owner = make_owner();
  clock.set_unix_seconds(-5);
  EXPECT_EQ(owner.now(), 0u);
}

// These requests need no connection and no saved settings, so a newly made owner can answer them
// directly.
TEST_F(OwnerRequestsTest, FixedAnswers) {
  make_owner();
  const std::vector<std::pair<ipc::Request, std::string>> cases = {
      {rq::GetState{}, R"({"type":"state","state":{"type":"disconnected"}})"},
      {rq::CheckForUpdate{},
       R"({"type":"error","message":"on Linux, the app updates itself","problem":null})"},
      {rq::InstallUpdate{},
       R"({"type":"error","message":"on Linux, the app updates itself","problem":null})"},
      {rq::SetAnalyzer{true},
       R"({"type":"error","message":"the DI Didede Zoroduva did not answer","problem":null})"},
      {rq::GetTransportOptions{},
       R"({"type":"transport_options","options":[{"mode":"automatic","name":"Automatic"},)"
       R"({"mode":"wire_guard","name":"WireGuard"},{"mode":"stealth","name":"Tessline"},)"
       R"({"mode":"openvpn","name":"OpenVPN"}]})"},
  };
  for (const auto& [request, expected] : cases) {
    auto answer = ask(request);
    ASSERT_TRUE(answer.has_value()) << ipc::debug_text(request);
    EXPECT_EQ(json::to_compact(*answer), expected) << ipc::debug_text(request);
  }
  // One call for the whole list of requests, not one for each.
  EXPECT_EQ(life.count("warm_up_dns"), 1);
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
}

}  // namespace
}  // namespace qv::vpn_core::testing
