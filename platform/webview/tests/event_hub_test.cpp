/*
 * Tests EventHub with a deliver function that records each window and envelope in a list. The
 * tests cover envelope text, subscribing and unsubscribing, the split between pages and app
 * listeners, and the rule for event names.
 */
#include "qv/webview/event_hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::webview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

struct Hub {
  std::vector<std::pair<std::string, std::string>> delivered;
  // Captures this, so a Hub must stay where it was made.
  EventHub hub{[this](std::string_view w, std::string e) { delivered.emplace_back(w, e); }};
};

TEST(EventHub, EnvelopeKeepsAwkwardTextIntact) {
  // The envelope is parsed back rather than compared as text, so the way of escaping is left open.
  const json::Json payload = {{"text", "</script>\u2028\"'\\"}};
  const auto envelope = event_envelope("service-event", 7, payload);
  auto parsed = json::Json::parse(envelope);
  EXPECT_EQ(parsed["event"], "service-event");
  EXPECT_EQ(parsed["id"], 7);
  EXPECT_EQ(parsed["payload"], payload);
}

TEST(EventHub, DeliversToSubscribersOnlyWhileSubscribed) {
  Hub h;
  h.hub.listen("main", "speed-test", 1);
  h.hub.listen("main", "speed-test", 1);  // twice is once
  h.hub.listen("splash", "speed-test", 2);
  h.hub.listen("main", "other", 3);
  h.hub.emit("speed-test", 5);
  // Envelopes come in order of subscription, one for each id despite the repeated listen.
  EXPECT_THAT(h.delivered,
              ElementsAre(Pair("main", R"({"event":"speed-test","id":1,"payload":5})"),
                          Pair("splash", R"({"event":"speed-test","id":2,"payload":5})")));
  h.delivered.clear();
  h.hub.emit_to("splash", "speed-test", nullptr);
  EXPECT_THAT(h.delivered, ElementsAre(Pair("splash", ::testing::HasSubstr(R"("id":2)"))));
  h.delivered.clear();
  h.hub.unlisten("main", "speed-test", 1);
  h.hub.forget_window("splash");
  h.hub.emit("speed-test", 6);
  EXPECT_THAT(h.delivered, IsEmpty());
}

TEST(EventHub, PageEmitsNeverReachTheAppListeners) {
  Hub h;
  std::vector<json::Json> heard;
  const auto id =
      h.hub.listen_app("deep-link://new-url", [&](const json::Json& p) { heard.push_back(p); });
  h.hub.listen("main", "deep-link://new-url", 4);
  // The empty window reaches every subscribed page, here main, but not the app listener.
  h.hub.emit_from_page("", "deep-link://new-url", "vpnapp://forged");
  EXPECT_THAT(heard, IsEmpty());
  EXPECT_EQ(h.delivered.size(), 1u);
  h.hub.emit("deep-link://new-url", "vpnapp://auth");
  EXPECT_THAT(heard, ElementsAre(json::Json("vpnapp://auth")));
  h.hub.unlisten_app(id);
  h.hub.emit("deep-link://new-url", "again");
  // Still the one heard before unlisten_app.
  EXPECT_EQ(heard.size(), 1u);
}

TEST(EventHub, EventNames) {
  for (auto name : {"service-event", "deep-link://new-url", "a_b:c", "X9"}) {
    EXPECT_TRUE(valid_event_name(name)) << name;
  }
  // One bad byte is enough; "ü" is refused because its bytes are not ASCII letters.
  for (auto name : {"", "a b", "a.b", "ü", "a\"b"}) EXPECT_FALSE(valid_event_name(name)) << name;
}

}  // namespace
}  // namespace qv::webview
