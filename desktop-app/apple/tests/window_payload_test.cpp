/*
 * Writes four kinds of event to compact JSON, reads each back and expects an equal value, then
 * looks at details of the text that a round trip alone would not reveal.
 */
#include <gtest/gtest.h>

#include "qv/ipc/event.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_link {
namespace {

// The window's "service-event" payload is the protocol's own form of the event.
TEST(WindowPayloadTest, PayloadReadsBackAsTheSameEvent) {
  ipc::ConnectionInfo info;
  info.location = "de";
  // Left unset on purpose: the last check wants the key written as null, not omitted.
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
  // Empty lists must still be written out, whereas the key looked for next must be absent
  // altogether.
  EXPECT_NE(settings.find(R"("apps":[],"groups":[]})"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("domains"), std::string::npos);
  EXPECT_NE(settings.find(R"("auto_connect_target":{"type":"last_location"})"), std::string::npos);
  EXPECT_NE(json::to_compact(events[1]).find(R"("internal_ipv6":null)"), std::string::npos);
}

}  // namespace
}  // namespace qv::desktop_link
