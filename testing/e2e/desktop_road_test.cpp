// The whole road from the window: the bundle's app in a desktop session under Xvfb, signed in
// with a session the local service minted, shows its home screen; a real pointer click on the
// connect button (found on the screen by its orange ring) brings the tunnel up through the real
// tunnel-extension, the same ring turns green and the connection card names the server, as a
// screen reader reads it on the session's accessibility bus.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include <chrono>
#include <regex>

#include "desktop_app_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 60s;

class DesktopRoadTest : public DesktopAppWorld {
 protected:
  DesktopRoadTest() { accessibility_ = true; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppWorld::SetUp());
    if (IsSkipped()) return;
    world_->offer_locations({"paris", "london"});
    ASSERT_NO_FATAL_FAILURE(seed_minted_session("road@example.com", "road-password-1"));
  }
};

// Connect pressed in the window reaches the extension as paris: the system VPN service reports
// connected, a ping goes through the tunnel, and the core serves paris from server 1, which the
// card reads as "FR Paris #1"; the ring turns green in place. A second click disconnects and
// the ring turns orange again.
TEST_F(DesktopRoadTest, AClickOnConnectBringsTheTunnelUpAndTurnsTheRingGreen) {
  start_desktop_app();
  desktop_session::Point button;
  ASSERT_NO_FATAL_FAILURE(press_connect(button));
  EXPECT_TRUE(wait_for_log("vpn_connect", kBound)) << app_log();
  const Json state = wait_for_state("connected", 150s);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << logs();
  const Json info = state.value("info", Json::object());
  EXPECT_EQ(info.value("location", ""), "paris") << state.dump();
  // The world serves every location from its one server "local-1": the card's "FR Paris #1".
  EXPECT_EQ(info.value("server", ""), "local-1") << state.dump();
  EXPECT_EQ(service_status(), netext::VpnStatus::Connected);
  const auto ping = ping_target();
  EXPECT_EQ(ping.status, 0) << ping.text;

  // The same ring, in place, now green and no longer orange.
  EXPECT_GE(connect_ring_turns(kConnectGreen, button, kBound), kConnectPixels) << app_log();
  const auto connected = screen();
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(desktop_session::ring_pixels(*connected, kConnectOrange, button, kConnectRadius), 0);
  // The card's server field, as a screen reader reads it ("#1" and not "#12").
  const std::regex server_field(R"(Server FR Paris #1(\D|$))");
  EXPECT_TRUE(session_->wait_for_accessible_text(
      [&](std::string_view line) {
        return std::regex_search(line.begin(), line.end(), server_field);
      },
      kBound))
      << fmt::format("{}", fmt::join(session_->accessible_text().value_or(
                                         std::vector<std::string>{"(no answer)"}),
                                     "\n"));

  // The green button disconnects.
  click_at(button);
  wait_until_down();
  EXPECT_GE(connect_ring_turns(kConnectOrange, button, kBound), kConnectPixels) << app_log();
}

}  // namespace
}  // namespace qv::e2e
