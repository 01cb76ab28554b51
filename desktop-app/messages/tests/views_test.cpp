// What the window shows and the six commands: banner and modal, the bell's window and order,
// dismissals and snoozes on the virtual clock, events reported once.

#include "qv/messages/views.hpp"

#include <gtest/gtest.h>

#include "messages_fixture.hpp"
#include "qv/messages/events.hpp"

namespace qv::messages {
namespace {

using testing::message_value;
using testing::MessagesWorld;

// Builds records from hand-made states, asks them for the banner, modal and bell answers, and runs
// the commands that change them. A command's effect is read in up to three places: the next
// answer, the record's state, and the event requests that reached the local service. Those
// requests are sent in the background, so a test first waits for the expected number, then lets
// the run time settle and counts again to catch one too many. Time moves only when a test moves
// the virtual clock, which allows checks one millisecond either side of a limit.
constexpr auto kHour = std::chrono::hours(1);
const std::string kEvents = "/api/mobile/messages/events";

// Puts the raw values in the cached list in the given order, which the views depend on. The
// install id is a fixed one so that request bodies can be compared with it; passing false leaves
// it out, and events are then noted but not sent.
State with_messages(std::vector<json::Value> cached, bool install_id = true) {
  State state;
  state.cached = std::move(cached);
  if (install_id) state.install_id = "11111111-2222-4333-8444-555555555555";
  return state;
}

// Gives the word "null" for an absent view, so that a table of cases can hold plain strings for
// both outcomes.
std::string id_of(const json::Json& view) {
  return view.is_null() ? std::string("null") : view["id"].get<std::string>();
}

// Keeps the order of the answer, so comparing the ids checks the sorting as well as the content.
std::vector<std::string> bell_ids(const json::Json& bell) {
  std::vector<std::string> ids;
  for (const auto& item : bell["items"]) ids.push_back(item["id"].get<std::string>());
  return ids;
}

TEST(MessageViews, ViewKeysAndTheEmptyState) {
  MessagesWorld world({.service = false});
  auto empty = world.make();
  EXPECT_EQ(messages_state(*empty).dump(), R"({"banner":null,"modal":null})");
  EXPECT_EQ(messages_bell(*empty).dump(), R"({"items":[],"unread":0})");

  auto messages = world.make(with_messages(
      {message_value("a", R"("ctaAction":"url","body":"B","updatedAt":"2027-01-01T00:00:00Z")")}));
  // The answers are compared as text, so the set of keys and their order count too. The message
  // asks for the action "url" but has no link, and the view therefore says "none".
  EXPECT_EQ(messages_state(*messages)["banner"].dump(),
            R"({"id":"a","kind":"news","title":"Title a","body":"B","ctaLabel":null,)"
            R"("ctaAction":"none","dismissible":true,"download":false})");
  // A bell item is the banner's view with four more members. The updatedAt of 2027-01-01 comes out
  // as milliseconds, 14 days and 8 hours before kNowMs. A message from the cached list has no
  // receivedAt.
  EXPECT_EQ(messages_bell(*messages).dump(),
            R"({"items":[{"id":"a","kind":"news","title":"Title a","body":"B","ctaLabel":null,)"
            R"("ctaAction":"none","dismissible":true,"download":false,"updatedAt":1798761600000,)"
            R"("seen":false,"receivedAt":null,"actionable":true}],"unread":1})");
}

TEST(MessageViews, BannerModalAndRequested) {
  MessagesWorld world({.service = false});
  struct Case {
    std::vector<json::Value> cached;
    std::optional<std::string> requested;
    std::string banner;
    std::string modal;
  };
  // Without a request, the banner is the first showable message that is not modal and the modal is
  // the first showable one that is, both in cached order; b2 and m2 are there to lose.
  const std::vector<Case> cases = {
      {{message_value("b1"), message_value("b2")}, std::nullopt, "b1", "null"},
      {{message_value("b1"), message_value("m1", R"("display":"modal")"),
        message_value("m2", R"("display":"modal")")},
       std::nullopt,
       "b1",
       "m1"},
      // A requested banner is the modal too.
      {{message_value("m1", R"("display":"modal")"), message_value("b1")}, "b1", "b1", "b1"},
      // A requested message that is not showable gives the first modal one.
      {{message_value("m1", R"("display":"modal")"),
        message_value("gone", R"("endsAt":"2020-01-01T00:00:00Z")")},
       "gone",
       "null",
       "m1"},
      // Unparsable and out-of-version values are skipped.
      {{message_value("old", R"("minVersionCode":101)"), json::Value::string("x"),
        message_value("b1")},
       std::nullopt,
       "b1",
       "null"},
  };
  for (const auto& c : cases) {
    // A record of its own for each row keeps a requested id from reaching the next one.
    auto messages = world.make(with_messages(c.cached));
    if (c.requested) messages->set_requested(*c.requested);
    auto answer = messages_state(*messages);
    EXPECT_EQ(id_of(answer["banner"]), c.banner);
    EXPECT_EQ(id_of(answer["modal"]), c.modal);
  }
}

TEST(MessageViews, BellOrderWindowAndUnread) {
  MessagesWorld world({.service = false});
  auto messages = world.make(with_messages(
      {message_value("five", R"("updatedAt":"2027-01-01T00:00:00.005Z")"), message_value("none"),
       message_value("nine", R"("updatedAt":"2027-01-01T00:00:00.009Z")"),
       message_value("none2")}));
  // The newest updatedAt comes first. Messages without one follow in their cached order, so "none"
  // stays before "none2".
  EXPECT_EQ(bell_ids(messages_bell(*messages)),
            (std::vector<std::string>{"nine", "five", "none", "none2"}));

  messages->mark_seen({"five"});
  EXPECT_EQ(messages_bell(*messages)["unread"], 3);
  // A seen message stays in the bell for 48 hours after it was marked. One millisecond before that
  // all four are listed, and at exactly 48 hours "five" leaves, while the unseen ones stay.
  world.clock().advance(48 * kHour - std::chrono::milliseconds(1));
  EXPECT_EQ(bell_ids(messages_bell(*messages)).size(), 4u);
  world.clock().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(bell_ids(messages_bell(*messages)),
            (std::vector<std::string>{"nine", "none", "none2"}));
  // A later mark keeps the old stamp; the stamp of a message no longer cached is dropped.
  messages->with_state([](State& state) { state.cached.erase(state.cached.begin()); });
  messages->mark_seen({"nine"});
  messages->with_state([](const State& state) {
    EXPECT_FALSE(state.seen_at.contains("five"));
    EXPECT_TRUE(state.seen_at.contains("nine"));
  });
}

// The answers kept between calls never outlive a change: a message that ends, a wall clock set
// back, a new cached list.
TEST(MessageViews, AnswersFollowTheClockAndEveryChangeAtOnce) {
  MessagesWorld world({.service = false});
  auto messages = world.make(with_messages(
      {message_value("ends", R"("endsAt":"2027-01-15T09:00:00Z")"), message_value("stays")}));
  const std::vector<std::string> both = {"ends", "stays"};
  EXPECT_EQ(bell_ids(messages_bell(*messages)), both);
  // "ends" is over one hour after the start. It is still listed one millisecond before that and
  // gone at the exact time, although nothing in the state has changed between the calls.
  world.clock().advance(kHour - std::chrono::milliseconds(1));
  EXPECT_EQ(bell_ids(messages_bell(*messages)), both);
  world.clock().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(bell_ids(messages_bell(*messages)), std::vector<std::string>{"stays"});
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "stays");
  // With the clock back at the start the ended message is current again, so a kept answer has to
  // be dropped when time runs backwards as well as when an end is reached.
  world.clock().set_unix_seconds(testing::kNowSeconds);
  EXPECT_EQ(bell_ids(messages_bell(*messages)), both);
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "ends");

  // The list is changed directly through with_state and not by a command, so that path too has to
  // make the kept answers stale, for find as much as for the two views.
  messages->with_state([](State& state) { state.cached = {message_value("fresh")}; });
  EXPECT_EQ(bell_ids(messages_bell(*messages)), std::vector<std::string>{"fresh"});
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "fresh");
  EXPECT_EQ(messages->find("fresh").value().id, "fresh");
  EXPECT_FALSE(messages->find("stays"));
}

TEST(MessageCommands, DismissSnoozesUpdatesAndPutsOthersAsideForGood) {
  MessagesWorld world;
  std::vector<json::Value> cached = {message_value("n")};
  // Target 200 is above the world's version 100 and the link is https, so this update is current.
  auto raw = json::parse(
      R"({"id":"u","kind":"update","title":"New","targetVersionCode":200,"ctaUrl":"https://example.com/get"})");
  cached.push_back(*raw);
  auto messages = world.make(with_messages(cached));

  messages_dismiss(*messages, "n");
  // The same command treats the two kinds differently: the news message is dismissed for good, the
  // update is only snoozed.
  messages_dismiss(*messages, "u");
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "null");
  // Dismissed and snoozed messages stay in the bell.
  EXPECT_EQ(bell_ids(messages_bell(*messages)).size(), 2u);
  // The snooze lasts 72 hours. One millisecond before its end there is no banner, and at the exact
  // end "u" is back while "n" stays away.
  world.clock().advance(72 * kHour - std::chrono::milliseconds(1));
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "null");
  world.clock().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "u");

  // The two expected events are awaited first, so a third request after settling could only come
  // from the unknown id.
  ASSERT_TRUE(world.wait_for(kEvents, 2));
  messages_dismiss(*messages, "unknown");
  world.settle();
  EXPECT_EQ(world.requests_to(kEvents).size(), 2u);
  messages->with_state([](const State& state) {
    // The update is missing from the dismissed list although its "dismissed" event was reported; a
    // snooze is kept separately.
    EXPECT_EQ(state.dismissed, std::vector<std::string>{"n"});
    EXPECT_EQ(state.reported, (std::vector<std::string>{"dismissed:n", "dismissed:u"}));
  });
}

TEST(MessageCommands, ActReportsOpensTheLinkAndAnUndismissibleUpdateStays) {
  MessagesWorld world;
  auto pinned = json::parse(
      R"({"id":"p","kind":"update","title":"Must","dismissible":false,"targetVersionCode":200,)"
      R"("ctaAction":"update","ctaUrl":"https://example.com/update"})");
  auto messages = world.make(with_messages(
      {*pinned, message_value("link", R"("ctaAction":"url","ctaUrl":"https://example.com/n")"),
       message_value("plain", R"("ctaUrl":"https://example.com/none")")}));
  messages->set_requested("link");

  messages_dismiss(*messages, "p");  // not dismissible: nothing, nothing reported
  // Opens the link and reports the click, but the update cannot be put aside, so it is neither
  // snoozed nor dismissed and is still the banner below.
  messages_act(*messages, "p");
  messages_act(*messages, "link");
  // This message has a link but no ctaAction. The click is reported and the message dismissed, yet
  // no link is opened, so the host records two links for three acts.
  messages_act(*messages, "plain");
  EXPECT_EQ(world.host().links(),
            (std::vector<std::string>{"https://example.com/update", "https://example.com/n"}));
  // Acting on the requested message uses the request up; otherwise it would go on asking for a
  // message already dismissed.
  EXPECT_FALSE(messages->requested());
  messages->with_state([](const State& state) {
    EXPECT_TRUE(state.snoozed.empty());
    EXPECT_EQ(state.dismissed, (std::vector<std::string>{"link", "plain"}));
  });
  EXPECT_EQ(id_of(messages_state(*messages)["banner"]), "p");
  ASSERT_TRUE(world.wait_for(kEvents, 3));
  world.settle();
  std::vector<std::string> sent;
  for (const auto& request : world.requests_to(kEvents)) {
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["installId"], "11111111-2222-4333-8444-555555555555");
    // Events are tied to the install id alone and carry no authorization header.
    EXPECT_FALSE(request.headers.contains("authorization"));
    sent.push_back(body["events"][0]["event"].get<std::string>() + ":" +
                   body["events"][0]["messageId"].get<std::string>());
  }
  // Sorting makes the comparison independent of the order in which the requests arrived.
  std::ranges::sort(sent);
  EXPECT_EQ(sent, (std::vector<std::string>{"clicked:link", "clicked:p", "clicked:plain"}));
}

TEST(MessageCommands, MarkShownOnlyWhileTheWindowIsActiveAndOpenBellMarksAll) {
  MessagesWorld world;
  auto messages =
      world.make(with_messages({message_value("a"), message_value("b"), message_value("c")}));
  // The recording host starts with an inactive window, so the call is refused and leaves no trace
  // in the state.
  EXPECT_FALSE(messages_mark_shown(*messages, "a"));
  messages->with_state([](const State& state) { EXPECT_TRUE(state.shown.empty()); });

  world.host().active = true;
  EXPECT_TRUE(messages_mark_shown(*messages, "a"));
  // Marking a message as shown also makes it seen, which takes the unread count from 3 to 2.
  EXPECT_EQ(messages_bell(*messages)["unread"], 2);

  // Opening the bell marks both "b" and "c", but the host must be told of a change once, not once
  // per message.
  const int changed = world.host().changed;
  auto bell = messages_open_bell(*messages);
  EXPECT_EQ(bell["unread"], 0);
  EXPECT_EQ(world.host().changed, changed + 1);
  ASSERT_TRUE(world.wait_for(kEvents, 3));
  world.settle();
  EXPECT_EQ(world.requests_to(kEvents).size(), 3u);  // "shown" once for each
  messages->with_state([](const State& state) {
    EXPECT_EQ(state.shown, (std::vector<std::string>{"a", "b", "c"}));
  });
}

TEST(MessageEvents, ReportedOnceKeptWithoutInstallIdAndCappedAt800) {
  MessagesWorld world;
  // Without an install id the event is noted as reported but not sent. This record uses the same
  // service as the next one, so a request from it would raise the count checked at the end.
  auto silent = world.make(with_messages({message_value("a")}, false));
  report(*silent, "a", MessageEvent::shown);
  silent->with_state(
      [](const State& state) { EXPECT_EQ(state.reported, std::vector<std::string>{"shown:a"}); });

  State state = with_messages({});
  // Fills the list to its limit of 800 with "shown:0" as the oldest entry, so the next new event
  // pushes exactly that one out.
  for (int i = 0; i < 800; ++i) state.reported.push_back("shown:" + std::to_string(i));
  auto messages = world.make(state);
  report(*messages, "0", MessageEvent::shown);  // already reported
  report(*messages, "new", MessageEvent::shown);
  // An entry is made of the event and the id together, so "clicked" is new for a message whose
  // "shown" was just reported.
  report(*messages, "new", MessageEvent::clicked);
  report(*messages, "0", MessageEvent::shown);  // dropped out: sent again
  ASSERT_TRUE(world.wait_for(kEvents, 3));
  world.settle();
  EXPECT_EQ(world.requests_to(kEvents).size(), 3u);
  messages->with_state([](const State& state) {
    // Three entries were added and three dropped from the front, so the size is unchanged and the
    // event that was sent again is now the newest.
    EXPECT_EQ(state.reported.size(), 800u);
    EXPECT_EQ(state.reported.back(), "shown:0");
  });
}

}  // namespace
}  // namespace qv::messages
