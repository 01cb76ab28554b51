// A connect pressed in the window that meets a fault says its cause in the window, as a screen
// reader reads it on the session's accessibility bus, and the kill switch's banner is a way out:
// its Disconnect button, clicked with the pointer, unblocks the machine.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <string>

#include "desktop_app_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fault ends a connect within the core's tries of every transport; the reading of the window
// walks its whole accessible tree, which takes seconds on a loaded machine.
constexpr auto kFailBound = 180s;
constexpr auto kBound = 60s;
constexpr std::string_view kFaultTable = "qv_desktop_failure";

struct Fault {
  std::string name;
  std::function<void()> inject;
  std::function<void()> remove;
  std::string sentence;  // the cause's own sentence after "Couldn't connect. "
};

class DesktopFailureTest : public DesktopAppWorld {
 protected:
  DesktopFailureTest() { accessibility_ = true; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppWorld::SetUp());
    if (IsSkipped()) return;
    world_->offer_locations({"paris"});
    ASSERT_NO_FATAL_FAILURE(seed_minted_session("failure@example.com", "failure-password-1"));
  }

  // The service's TCP port in the internet namespace answers `verdict` ("drop", or "reject
  // with tcp reset") to everything that comes in.
  void service_tcp(std::string_view verdict) const {
    const auto rules = fmt::format(
        "table inet {0}\n"
        "delete table inet {0}\n"
        "table inet {0} {{\n"
        "  chain input {{ type filter hook input priority -10; tcp dport {1} {2}; }}\n"
        "}}\n",
        kFaultTable, world::ServiceWorld::kServicePort, verdict);
    auto done = world_->internet().check({"nft", "-f", "-"}, rules);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  void service_tcp_back() const {
    auto done =
        world_->internet().check({"nft", "delete", "table", "inet", std::string(kFaultTable)});
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::string window_text() const {
    return fmt::format(
        "{}",
        fmt::join(session_->accessible_text().value_or(std::vector<std::string>{"(no answer)"}),
                  "\n"));
  }
};

// Each fault in turn, with the kill switch on as it is for a new user: the click on Connect ends
// in the block, whose banner says the fault's own cause; the banner's Disconnect then ends the
// block (the tunnel down, a ping gets through in clear) and the button is orange again.
TEST_F(DesktopFailureTest, AFailedConnectSaysItsCauseAndTheBlocksDisconnectUnblocks) {
  const std::vector<Fault> faults = {
      {"the service's API refused", [this] { service_tcp("reject with tcp reset"); },
       [this] { service_tcp_back(); },
       "Quorvel's servers can't be reached right now. Try again in a moment."},
      {"the service's API dropped", [this] { service_tcp("drop"); }, [this] { service_tcp_back(); },
       "Quorvel's servers can't be reached right now. Try again in a moment."},
      {"the WireGuard server killed", [this] { world_->stop_wireguard_server(); },
       [this] {
         auto started = world_->start_wireguard_server();
         ASSERT_TRUE(started.has_value()) << started.error();
       },
       "The VPN server isn't responding. Try again, or pick another location."},
  };
  start_desktop_app();
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    ASSERT_NO_FATAL_FAILURE(fault.inject());
    desktop_session::Point button;
    ASSERT_NO_FATAL_FAILURE(press_connect(button));
    const auto pressed = Clock::now();

    const std::string said = "Couldn't connect. " + fault.sentence;
    const bool shown = session_->wait_for_accessible_text(
        [&](std::string_view line) { return line.find(said) != std::string_view::npos; },
        kFailBound);
    const auto took = std::chrono::duration<double>(Clock::now() - pressed).count();
    fmt::print("{}: the cause in the window {:.1f} s after the click\n", fault.name, took);
    ASSERT_TRUE(shown) << said << "\n--- the window:\n" << window_text() << "\n" << logs();
    // Protocol advice belongs to a failed engine only.
    EXPECT_THAT(window_text(), ::testing::Not(::testing::HasSubstr("Connection > Protocol")));
    const Json blocked = wait_for_state("blocked", kBound);
    EXPECT_EQ(blocked.value("type", ""), "blocked") << blocked.dump();

    // The way out, from the window alone.
    std::vector<desktop_session::Point> places;
    eventually(
        [&] {
          places = session_->accessible_buttons("Disconnect")
                       .value_or(std::vector<desktop_session::Point>{});
          return !places.empty();
        },
        kBound);
    ASSERT_EQ(places.size(), 1u) << window_text();
    click_at(places[0]);
    EXPECT_TRUE(wait_for_log("vpn_disconnect", kBound)) << app_log();
    // Disconnected: the system's tunnel is down, so nothing blocks any more.
    ASSERT_NO_FATAL_FAILURE(wait_until_down());
    const auto ping = ping_target();
    EXPECT_EQ(ping.status, 0) << ping.text;
    EXPECT_GE(connect_ring_turns(kConnectOrange, button, kBound), kConnectPixels) << app_log();

    ASSERT_NO_FATAL_FAILURE(fault.remove());
  }
}

}  // namespace
}  // namespace qv::e2e
