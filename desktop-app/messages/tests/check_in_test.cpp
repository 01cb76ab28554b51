// The check-in against the local service: the body, the install id saved first, the bearer
// only when signed in, failures that change nothing, the lock, the schedule on the virtual
// clock and the notifications of messages the user has not seen.

#include "qv/messages/check_in.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "messages_fixture.hpp"
#include "qv/messages/store.hpp"
#include "qv/messages/toast.hpp"
#include "qv/messages/views.hpp"

namespace qv::messages {
namespace {

using testing::message_text;
using testing::MessagesWorld;

const std::string kCheckIn = "/api/mobile/messages";
const std::string kEvents = "/api/mobile/messages/events";

// The service's own answer, held back for `delay`.
qv::local_service::ScriptedAnswer held_back(std::chrono::milliseconds delay) {
  qv::local_service::ScriptedAnswer answer;
  answer.delay = delay;
  answer.own_answer = true;
  return answer;
}

// A fixed answer in place of the service's own. Status 200 with an unusable body also serves as a
// failure.
qv::local_service::ScriptedAnswer failing(int status, std::string body) {
  qv::local_service::ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// The first comparison is on the exact text, so it fixes the order of the fields too. Without a
// locale the body says "en".
TEST(CheckInBody, Fields) {
  Installation installation;
  installation.os_version = "macOS 12.8.0";
  installation.version_code = 2004;
  EXPECT_EQ(
      check_in_body(installation, "id", std::nullopt),
      R"({"installId":"id","platform":"macos","channel":"direct","formFactor":"desktop",)"
      R"("versionCode":2004,"versionName":"v2.0.4","osVersion":"macOS 12.8.0","locale":"en"})");

  struct Case {
    std::string version_name;
    std::int64_t version_code;
    std::string name_sent;
    std::string code_sent;
  };
  // The code must fit 32 unsigned bits: 4294967295 is sent as it is, while one more, or a negative
  // one, becomes 0. The name gets exactly one leading v however many it had, so "vv2.0" is sent as
  // "v2.0".
  const std::vector<Case> cases = {
      {"2.0.4", 4294967295, "\"v2.0.4\"", "4294967295"},
      {"v2.0.4", 4294967296, "\"v2.0.4\"", "0"},
      {"vv2.0", -1, "\"v2.0\"", "0"},
      {"", 0, "\"v\"", "0"},
  };
  for (const auto& c : cases) {
    installation.version_name = c.version_name;
    installation.version_code = c.version_code;
    const auto body = nlohmann::json::parse(check_in_body(installation, "id", "de"));
    EXPECT_EQ(body["versionName"].dump(), c.name_sent);
    EXPECT_EQ(body["versionCode"].dump(), c.code_sent);
  }

  // The limits count characters, not bytes: 79 x and one two-byte é make 80 characters in 81
  // bytes, and the second é is cut. The locale keeps 19 letters and one three-byte character, 20
  // in all.
  installation.os_version = std::string(79, 'x') + "éé";
  const std::string locale = std::string(19, 'l') + "日本";
  auto body = nlohmann::json::parse(check_in_body(installation, "id", locale));
  EXPECT_EQ(body["osVersion"], std::string(79, 'x') + "é");
  EXPECT_EQ(body["locale"], std::string(19, 'l') + "日");
  installation.os_version.reset();
  body = nlohmann::json::parse(check_in_body(installation, "id", "fr"));
  // A missing system version is left out of the body, not sent as null.
  EXPECT_FALSE(body.contains("osVersion"));
  EXPECT_EQ(body["locale"], "fr");
}

TEST(CheckInResponse, Answers) {
  // The entries of messages are not judged at this stage, so the bare number 1 is counted with the
  // object. The unknown key is ignored and a missing versionCode reads as 0.
  auto full = read_check_in_response(
      R"({"messages":[1,{"id":"x"}],"audience":"beta","latestRelease":{"versionName":"2.1"},"x":0})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->messages.size(), 2u);
  EXPECT_EQ(full->audience, "beta");
  ASSERT_TRUE(full->latest_release);
  EXPECT_EQ(full->latest_release->version_code, 0);
  EXPECT_EQ(full->latest_release->version_name, "2.1");
  auto bare = read_check_in_response(R"({"messages":[],"latestRelease":null,"audience":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->latest_release || bare->audience);
  // Each of these refuses the whole answer: messages missing, not an array or given twice, a
  // fractional version code, an array at the top, and text that is not JSON.
  for (const char* bad : {R"({})", R"({"messages":{}})", R"({"messages":[],"messages":[]})",
                          R"({"messages":[],"latestRelease":{"versionCode":1.5}})", "[]", "x"}) {
    EXPECT_FALSE(read_check_in_response(bad)) << bad;
  }
}

TEST(CheckIn, LaunchSavesTheInstallIdFirstAndStoresTheAnswer) {
  MessagesWorld world;
  world.service().publish_messages({.messages = {message_text("a")},
                                    .latest_release = R"({"versionCode":7,"versionName":"2.1"})"});
  // The answer is held until the test has looked at the store.
  world.service().script("POST", kCheckIn, held_back(std::chrono::milliseconds(400)));
  auto messages = world.make();
  asio::co_spawn(world.services().executor, check_in(messages, "launch", true), asio::detached);
  // The request has reached the service but its answer is still held, so whatever is on disk now
  // was saved before the answer came.
  ASSERT_TRUE(world.wait_for(kCheckIn, 1));
  const auto saved = read_state(testing::read_text(world.store()));
  ASSERT_TRUE(saved && saved->install_id) << testing::read_text(world.store());
  EXPECT_TRUE(saved->cached.empty());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The check-in was started detached and gives no future to wait on, so its result is polled for,
  // with a limit in real time.
  while (messages->with_state([](const State& s) { return s.cached.empty(); }) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto request = world.requests_to(kCheckIn).at(0);
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["installId"], *saved->install_id);
  EXPECT_EQ(body["locale"], "en");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_FALSE(request.headers.contains("authorization"));

  // An empty task sent through the single io thread lets the step running there reach its next
  // pause or end before the file is read.
  world.run([]() -> asio::awaitable<void> { co_return; }());
  const auto stored = read_state(testing::read_text(world.store())).value();
  EXPECT_EQ(stored.install_id, saved->install_id);
  EXPECT_EQ(stored.cached.size(), 1u);
  EXPECT_EQ(stored.last_check_in_at, testing::kNowMs);
  EXPECT_EQ(stored.last_sent_locale, "en");
  EXPECT_EQ(stored.latest_release_code, 7);
  EXPECT_EQ(stored.latest_release_name, "2.1");
  EXPECT_GE(world.host().changed, 1);
}

TEST(CheckIn, BearerOnlyWhenSignedInAndFailuresChangeNothingButTheInstallId) {
  MessagesWorld world;
  auto messages = world.make();
  world.service().script("POST", kCheckIn, failing(503, R"({"detail":"down"})"));
  world.run(check_in(messages, "launch", true));
  // A copy of the whole state after the first failure; the later comparison with it covers fields
  // not named here.
  auto after_failure = messages->with_state([](const State& s) { return s; });
  ASSERT_TRUE(after_failure.install_id);
  EXPECT_EQ(after_failure.last_check_in_at, 0);
  EXPECT_FALSE(after_failure.last_sent_locale);
  EXPECT_EQ(read_state(testing::read_text(world.store())).value(), after_failure);
  EXPECT_EQ(world.host().changed, 0);

  // Status 200 without messages is a failure as well, and must leave the state untouched.
  world.service().script("POST", kCheckIn, failing(200, R"({"audience":"x"})"));
  world.run(check_in(messages, "launch", true));
  EXPECT_EQ(messages->with_state([](const State& s) { return s; }), after_failure);

  world.host().set_token("token-1");
  world.run(check_in(messages, "sign-in", true));
  // Requests 0 and 1 are the two failures and request 2 is the sign-in; all are kept in the order
  // they came. The last one still carries the install id made for the first.
  const auto requests = world.requests_to(kCheckIn);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["installId"], *after_failure.install_id);
}

TEST(CheckIn, ForegroundWaitsTenMinutesAndForcedOnesAlwaysRun) {
  MessagesWorld world;
  auto messages = world.make();
  world.run(check_in(messages, "launch", true));
  world.clock().advance(std::chrono::minutes(5));
  world.run(check_in(messages, "foreground", false));
  EXPECT_EQ(world.requests_to(kCheckIn).size(), 1u);
  // A forced check-in also restarts the wait: it runs at minute 5, so the next foreground one is
  // due at minute 15, not 10.
  world.run(check_in(messages, "language", true));
  EXPECT_EQ(world.requests_to(kCheckIn).size(), 2u);
  world.clock().advance(std::chrono::minutes(10) - std::chrono::milliseconds(1));
  world.run(check_in(messages, "foreground", false));
  EXPECT_EQ(world.requests_to(kCheckIn).size(), 2u);  // just under 10 minutes after the last
  world.clock().advance(std::chrono::milliseconds(1));
  world.run(check_in(messages, "foreground", false));
  // Exactly ten minutes after the last check-in is enough, so the limit is inclusive.
  EXPECT_EQ(world.requests_to(kCheckIn).size(), 3u);
}

TEST(CheckIn, ASignInDuringTheLaunchCheckInWaitsForItThenChecksIn) {
  MessagesWorld world;
  world.service().script("POST", kCheckIn, held_back(std::chrono::milliseconds(300)));
  auto messages = world.make();
  asio::co_spawn(world.services().executor, check_in(messages, "launch", true), asio::detached);
  ASSERT_TRUE(world.wait_for(kCheckIn, 1));
  // Set only after the first request has arrived, so that one cannot carry the token.
  world.host().set_token("signed-in");
  // run returns when this check-in has ended. Two requests show that it was neither dropped nor
  // merged with the one in progress.
  world.run(check_in(messages, "sign-in", true));
  const auto requests = world.requests_to(kCheckIn);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer signed-in");
}

TEST(CheckIn, ScheduleRunsLaunchThenDailyOnTheVirtualClock) {
  MessagesWorld world;
  const auto folder = world.folder() / "data";
  // load spawns the schedule itself, so the launch check-in comes without a call from the test.
  auto messages = store::load(world.services(), folder, world.website(), Installation{});
  ASSERT_TRUE(world.wait_for(kCheckIn, 1));
  // The first settle lets queued work run before time moves; the second lets the woken schedule do
  // its pass before the test looks.
  const auto pass = [&world] {
    world.settle();
    world.clock().advance(kSchedulePass);
    world.settle();
  };
  // Wait for the launch check-in to end before time moves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The schedule sets a deadline on the virtual clock only once it sleeps. Time advanced before
  // that would not count towards its sleep.
  while (!world.clock().next_deadline() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int changed = world.host().changed;
  pass();
  EXPECT_GE(world.host().changed, changed + 1);  // every pass tells the window
  // With the pass above this makes 95 passes of 15 minutes; the 96th completes the 24 hours and
  // brings the second check-in.
  for (int i = 1; i < 95; ++i) pass();           // 23 h 45 min
  EXPECT_EQ(world.requests_to(kCheckIn).size(), 1u);
  pass();  // 24 h
  ASSERT_TRUE(world.wait_for(kCheckIn, 2));
  EXPECT_TRUE(std::filesystem::exists(folder / "messages.json"));
}

TEST(CheckIn, NotifiesUnseenMessagesOnlyWhileTheWindowIsNotActive) {
  MessagesWorld world;
  world.service().publish_messages({.messages = {
                                        message_text("n1", R"("notify":true)"),
                                        message_text("quiet"),
                                        message_text("seen", R"("notify":true)"),
                                    }});
  State state;
  // Already shown, so it must not be notified although it asks for it.
  state.shown = {"seen"};
  auto messages = world.make(state);
  world.host().active = true;
  world.run(check_in(messages, "launch", true));
  EXPECT_EQ(world.host().run_main(), 0u);

  // The host refuses work for the main thread, so the toast cannot be posted. The message must
  // then not count as notified, or the next check-in would skip it.
  world.host().main_accepts = false;
  world.host().active = false;
  world.run(check_in(messages, "sign-in", true));
  messages->with_state([](const State& s) { EXPECT_TRUE(s.notified.empty()); });

  // The message left over from the refused attempt is posted now. Only n1 qualifies: "quiet" does
  // not ask for a notification and "seen" was shown.
  world.host().main_accepts = true;
  world.run(check_in(messages, "sign-out", true));
  EXPECT_EQ(world.host().run_main(), 1u);  // posts n1
  messages->with_state([](const State& s) {
    EXPECT_EQ(s.notified, std::vector<std::string>{"n1"});
    EXPECT_EQ(s.reported, std::vector<std::string>{"notified:n1"});
  });
  ASSERT_TRUE(world.wait_for(kEvents, 1));
  world.run(check_in(messages, "language", true));
  EXPECT_EQ(world.host().run_main(), 0u);  // once only

  // Clicking its notification opens the window with it as the modal.
  open_message(messages, "n1");
  // The click only queues work on the main thread; the window opens and the message is requested
  // when the test runs it.
  EXPECT_EQ(world.host().run_main(), 1u);
  EXPECT_EQ(world.host().windows_opened, 1);
  // n1 is not marked modal; it is the modal because it was requested.
  EXPECT_EQ(messages_state(*messages)["modal"]["id"], "n1");
}

}  // namespace
}  // namespace qv::messages
