/*
 * Drives Link::request against a fake native bridge and a clock moved by hand. A typical test
 * begins a request, answers the pending native call with lines built for its id, runs the ready
 * work and then looks at the outcome. Others let time run out, drop the completion or make the
 * save fail. Besides the outcome they check the events the window received, the link's stored
 * state, the log and the settings file.
 */
#include <gmock/gmock.h>

#include "link_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::desktop_link {
namespace {

using ::testing::ElementsAre;
using testing::event_line;
using testing::LinkFixture;
using testing::response_line;
using testing::settings_event;
using testing::state_event;
using testing::state_response;

const ipc::TunnelState kConnecting = ipc::tunnel_state::Connecting{"de-fra"};
const ipc::TunnelState kDisconnected = ipc::tunnel_state::Disconnected{};

// Gives a marker for a success, so a failed comparison prints it instead of reading an error that
// is not there.
std::string error_text(const testing::Outcome& outcome) {
  return outcome ? std::string("(no error)") : outcome.error().text();
}

class LinkRequestTest : public LinkFixture {};

// Refused requests finish inside begin, without any run of the context, and send nothing.
TEST_F(LinkRequestTest, InactiveTunnelFailsAtOnceWithoutTakingAnId) {
  for (VpnStatus status : {VpnStatus::Invalid, VpnStatus::Disconnected, VpnStatus::Disconnecting}) {
    set_status(status);
    auto outcome = begin(ipc::request::GetState{});
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(error_text(**outcome), "not connected to the VPN service");
  }
  EXPECT_TRUE(native->sent.empty());

  // Connecting and Reasserting count as active, so both requests go out.
  for (VpnStatus status : {VpnStatus::Connecting, VpnStatus::Reasserting}) {
    set_status(status);
    begin(ipc::request::GetState{});
  }
  ASSERT_EQ(native->sent.size(), 2u);
  // Id 1 shows that the three refused requests above took none.
  EXPECT_EQ(native->sent[0], R"({"id":1,"request":{"type":"get_state"}})");
  EXPECT_EQ(last_id(), 2u);
}

// Each case stops one millisecond short of its limit, where the request must still wait, and then
// takes the last one.
TEST_F(LinkRequestTest, TimeOutIsNinetySecondsForConnectAndFifteenForTheRest) {
  struct Case {
    ipc::Request request;
    std::chrono::seconds timeout;
  };
  const Case cases[] = {
      {ipc::request::GetState{}, std::chrono::seconds(15)},
      {ipc::request::GetStatistics{}, std::chrono::seconds(15)},
      {ipc::request::Connect{base::SecureString("token"), "de-fra"}, std::chrono::seconds(90)},
  };
  for (const auto& c : cases) {
    auto outcome = begin(c.request);
    clock.advance(c.timeout - std::chrono::milliseconds(1), context);
    EXPECT_FALSE(outcome->has_value());
    clock.advance(std::chrono::milliseconds(1), context);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(error_text(**outcome), "the VPN core did not answer");
    // The native side learns that nobody waits; its late answer is dropped.
    ASSERT_EQ(native->pending.size(), 1u);
    EXPECT_TRUE(native->pending.front().abandoned());
    // The answer holds a valid response for this very id, yet it arrives after the request has
    // ended and must change nothing.
    native->answer(0, response_line(last_id(), state_response(kDisconnected)));
    run_ready();
  }
  EXPECT_TRUE(service_events().empty());
}

// The deadline and the answer are both ready before the coroutine runs again. Whichever the select
// picks, the poll after it finds the answer.
TEST_F(LinkRequestTest, AnswerThatCameWhenTimeRanOutStillCounts) {
  auto outcome = begin(ipc::request::GetState{});
  clock.advance(std::chrono::seconds(15));  // the alarm is due, nothing has run yet
  native->answer(0, response_line(last_id(), state_response(kConnecting)));
  run_ready();
  ASSERT_TRUE(outcome->has_value());
  ASSERT_TRUE(outcome->value().has_value());
  EXPECT_EQ(**outcome, state_response(kConnecting));
}

// The caller sees one error for every code, while the debug log keeps the reason.
TEST_F(LinkRequestTest, BridgeFailureOfAnyKindIsNotConnected) {
  struct Case {
    std::int32_t code;
    std::optional<std::string> message;
    std::string logged;
  };
  // Code 1 without a message logs "fail". Codes 2 and 3 have fixed texts, so the message given
  // with code 2 is not used. Code 7 logs its message.
  const Case cases[] = {
      {1, std::nullopt, "the VPN core did not answer: fail"},
      {1, "the VPN core is not running",
       "the VPN core did not answer: the VPN core is not running"},
      {2, "ignored", "the VPN core did not answer: the VPN permission was not given"},
      {3, std::nullopt, "the VPN core did not answer: no VPN configuration yet"},
      {7, "x", "the VPN core did not answer: x"},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    auto outcome = begin(ipc::request::GetState{});
    native->answer(c.code, c.message);
    run_ready();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(error_text(**outcome), "not connected to the VPN service");
    EXPECT_THAT(capture.records(), ElementsAre(base::log::Record{base::log::Level::debug,
                                                                 std::string(kLinkLog), c.logged}));
  }
}

// Clearing the pending list destroys the completion without an answer. The request must end at
// once as not connected instead of waiting for its deadline.
TEST_F(LinkRequestTest, DroppedNativeCompletionIsNotConnected) {
  auto outcome = begin(ipc::request::GetState{});
  native->pending.clear();
  run_ready();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(error_text(**outcome), "not connected to the VPN service");
}

// Each case builds an answer for the id in use and states the response or error expected and how
// many events reach the window.
TEST_F(LinkRequestTest, AnswerLinesAreReadInOrder) {
  const ipc::Response other = ipc::response::Error{"busy", ipc::Problem::NoNetwork};
  struct Case {
    std::string name;
    // A function, because the id is known only after the request has begun.
    std::function<std::string(std::uint64_t id)> answer;
    std::optional<ipc::Response> response;  // none: the error below
    std::string error;
    std::size_t events;
  };
  const Case cases[] = {
      {"empty", [](auto) { return std::string(); }, std::nullopt,
       "the VPN core's answer is missing", 0},
      {"blank lines", [](auto) { return std::string("\n  \r\n\t\n"); }, std::nullopt,
       "the VPN core's answer is missing", 0},
      {"events around the response",
       [&](auto id) {
         return event_line(state_event(kConnecting)) + "\n" +
                response_line(id, state_response(kConnecting)) + "\n" +
                event_line(settings_event(ipc::Settings{})) + "\n";
       },
       state_response(kConnecting), "", 2},
      {"only another id",
       [&](auto id) {
         // The event counts even though the request itself fails: events are applied as the lines
         // are read, before the response is found missing.
         return event_line(state_event(kConnecting)) + "\n" +
                response_line(id + 7, state_response(kConnecting));
       },
       std::nullopt, "the VPN core's answer is missing", 1},
      {"carriage returns",
       [&](auto id) {
         // The carriage return stays at the end of each piece after the split at the newline and
         // is trimmed before parsing.
         return event_line(state_event(kConnecting)) + "\r\n" +
                response_line(id, state_response(kDisconnected)) + "\r\n";
       },
       state_response(kDisconnected), "", 1},
      {"two responses: the second",
       [&](auto id) {
         // The disconnected state wins because a later match replaces the one kept before.
         return response_line(id, state_response(kConnecting)) + "\n" +
                response_line(id, state_response(kDisconnected));
       },
       state_response(kDisconnected), "", 0},
      {"the core's error without a problem",
       [&](auto id) {
         return response_line(id, ipc::response::Error{"no such place", {}});
       },
       std::nullopt, "no such place", 0},
      {"a response to another request does not count",
       [&](auto id) {
         // The second line comes later but carries id + 1, so the error for this id stays the
         // answer.
         return response_line(id, other) + "\n" +
                response_line(id + 1, state_response(kDisconnected));
       },
       std::nullopt, "busy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture gathers events over the whole test, so each case counts from here.
    const auto before = service_events().size();
    auto outcome = begin(ipc::request::GetState{});
    native->answer(0, c.answer(last_id()));
    run_ready();
    ASSERT_TRUE(outcome->has_value());
    if (c.response) {
      ASSERT_TRUE(outcome->value().has_value()) << error_text(**outcome);
      EXPECT_EQ(**outcome, *c.response);
    } else {
      EXPECT_EQ(error_text(**outcome), c.error);
    }
    EXPECT_EQ(service_events().size() - before, c.events);
  }
}

// Compares the whole error, since the text alone would not show a lost problem.
TEST_F(LinkRequestTest, CoreErrorKeepsItsProblem) {
  auto outcome = begin(ipc::request::GetState{});
  native->answer(
      0, response_line(last_id(), ipc::response::Error{"refused", ipc::Problem::SignInRefused}));
  run_ready();
  ASSERT_TRUE(outcome->has_value());
  ASSERT_FALSE(outcome->value().has_value());
  EXPECT_EQ(outcome->value().error(),
            LinkError(LinkError::Core{"refused", ipc::Problem::SignInRefused}));
}

TEST_F(LinkRequestTest, BadLinesAreSkippedWithOneWarningEach) {
  // In order: text that is not JSON, an unknown event type, a response without an id, and a string
  // with a byte that is not valid UTF-8.
  const std::string bad[] = {
      "not json",
      R"({"type":"event","event":{"type":"no_such_event"}})",
      R"({"type":"response","response":{"type":"state","state":{"type":"disconnected"}}})",
      "{\"type\":\"event\",\"event\":{\"type\":\"updating\",\"version\":\"\xff\"}}",
  };
  for (const auto& line : bad) {
    base::log::Capture capture;
    auto outcome = begin(ipc::request::GetState{});
    // The bad line stands between two good ones, so the response is found only if reading goes on
    // after it.
    native->answer(0, event_line(state_event(kConnecting)) + "\n" + line + "\n" +
                          response_line(last_id(), state_response(kConnecting)));
    run_ready();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(outcome->value().has_value()) << line;
    // Counted by level and prefix, because the rest of the message depends on the parser.
    std::size_t warnings = 0;
    for (const auto& record : capture.records()) {
      if (record.level == base::log::Level::warn &&
          record.message.starts_with("a bad frame from the VPN core: ")) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 1u) << line;
  }
}

// Two events follow the response in the text. They must be applied as well, so finding the
// response may not end the reading.
TEST_F(LinkRequestTest, EventsAreAppliedThenEmittedInLineOrder) {
  ipc::Settings settings;
  settings.kill_switch = true;
  const ipc::Event events[] = {
      state_event(kConnecting),
      ipc::event::Notice{ipc::notice::GaveUp{ipc::Problem::ServerUnreachable, "no route"}},
      settings_event(settings),
      state_event(kDisconnected),
  };
  auto outcome = begin(ipc::request::GetState{});
  native->answer(0, event_line(events[0]) + "\n" + event_line(events[1]) + "\n" +
                        response_line(last_id(), state_response(kConnecting)) + "\n" +
                        event_line(events[2]) + "\n" + event_line(events[3]));
  run_ready();
  ASSERT_TRUE(outcome->has_value());

  std::vector<std::string> expected;
  // Order matters in this comparison: the window must get the events as the lines stood, the
  // notice between the two state changes.
  for (const auto& event : events) expected.push_back(json::to_compact(event));
  EXPECT_EQ(service_events(), expected);
  auto state = link->lock_state();
  // The last state event wins, not the state carried by the response.
  EXPECT_EQ(state->tunnel_state, kDisconnected);
  EXPECT_EQ(state->file.settings, settings);
  // The link had no settings before, so the ones received count as a change.
  EXPECT_TRUE(state->profile_stale);
  ASSERT_TRUE(state->last_gave_up.has_value());
  EXPECT_EQ(state->last_gave_up->problem, ipc::Problem::ServerUnreachable);
  EXPECT_EQ(state->last_gave_up->detail, "no route");
}

TEST_F(LinkRequestTest, EqualSettingsAreEmittedButNeitherSavedNorStale) {
  ipc::Settings settings;
  settings.auto_connect = true;
  const auto file = *link->file_path();

  const auto answer = [&](std::uint64_t id) {
    return event_line(settings_event(settings)) + "\n" + event_line(state_event(kConnecting)) +
           "\n" + response_line(id, state_response(kConnecting));
  };
  // The first exchange brings new settings, so it writes the file and marks the profile stale.
  exchange(ipc::request::GetState{}, answer);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(load_link_file(file).settings, settings);
  // Both traces of that first save are cleared, so if either comes back, the repeats below caused
  // it.
  link->lock_state()->profile_stale = false;
  std::filesystem::remove(file);

  for (int round = 0; round < 2; ++round) exchange(ipc::request::GetState{}, answer);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(link->lock_state()->profile_stale);
  // Every settings and state event reached the window, repeats included.
  EXPECT_EQ(service_events().size(), 6u);
}

// A failed save costs one warning. The request still succeeds and the new settings stay in the
// link's state.
TEST_F(LinkRequestTest, SettingsChangeThatCannotBeSavedIsKeptInMemory) {
  base::log::Capture capture;
  // The file cannot be replaced: a folder that holds a file has its name.
  std::filesystem::create_directories(*link->file_path() / "inside");
  ipc::Settings settings;
  settings.kill_switch = true;
  // The settings event stands before the response, so the save has already failed when the
  // response is read.
  auto outcome = exchange(ipc::request::GetState{}, [&](std::uint64_t id) {
    return event_line(settings_event(settings)) + "\n" +
           response_line(id, state_response(kConnecting));
  });
  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(link->lock_state()->file.settings, settings);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, base::log::Level::warn);
  EXPECT_TRUE(capture.records()[0].message.starts_with("saving the VPN's settings: "));
  // The folder in the file's place must come through the failed replacement untouched.
  EXPECT_TRUE(std::filesystem::exists(*link->file_path() / "inside"));
}

}  // namespace
}  // namespace qv::desktop_link
