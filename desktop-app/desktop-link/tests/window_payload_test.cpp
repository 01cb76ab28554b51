#include <gtest/gtest.h>

#include "qv/desktop_link/window_sink.hpp"
#include "qv/ipc/event.hpp"
#include "qv/json/codec.hpp"
#include "qv/webview/event_hub.hpp"

namespace qv::desktop_link {
namespace {

// The window's "service-event" payload is the protocol's own form of the event.
TEST(WindowPayloadTest, PayloadReadsBackAsTheSameEvent) {
  ipc::ConnectionInfo info;
  info.location = "de";
  info.internal_ipv6 = std::nullopt;
  const ipc::Event events[] = {
      ipc::event::SettingsChanged{ipc::Settings{}},
      ipc::event::StateChanged{ipc::tunnel_state::Connected{info}},
      ipc::event::Notice{ipc::notice::SplitGivenUp{}},
      ipc::event::UpdateReady{"2.1"},
  };
  for (const auto& event : events) {
    const std::string text = json::to_compact(event);
    EXPECT_EQ(json::from_text<ipc::Event>(text), event) << text;
  }
  const std::string settings = json::to_compact(events[0]);
  EXPECT_NE(settings.find(R"("apps":[],"groups":[]})"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("domains"), std::string::npos);
  EXPECT_NE(settings.find(R"("auto_connect_target":{"type":"last_location"})"), std::string::npos);
  EXPECT_NE(json::to_compact(events[1]).find(R"("internal_ipv6":null)"), std::string::npos);
}

// The shell's sink hands the payload to the pages and to the app's own listeners (the menu
// bar reads it back as an event).
TEST(WindowPayloadTest, ShellSinkReachesPagesAndAppListeners) {
  std::vector<std::string> delivered;
  auto hub = std::make_shared<webview::EventHub>(
      [&](std::string_view, std::string envelope) { delivered.push_back(std::move(envelope)); });
  hub->listen("main", "service-event", 7);
  std::vector<std::string> heard;
  hub->listen_app("service-event",
                  [&](const json::Json& payload) { heard.push_back(json::compact(payload)); });
  EventHubSink sink(hub);
  const ipc::Event event = ipc::event::UpdateReady{"2.1"};
  sink.emit("service-event", json::write(event));
  EXPECT_EQ(heard, std::vector<std::string>{json::to_compact(event)});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], webview::event_envelope("service-event", 7, json::write(event)));
}

}  // namespace
}  // namespace qv::desktop_link
