// The desktop app as a user meets it: the bundle's app in a desktop session under Xvfb, its
// window, links and the VPN through the real tunnel-extension and the local service.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop_app_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using desktop_session::Rgb;

constexpr std::string_view kTitle = "Quorvel VPN";
constexpr auto kWindowBound = 60s;
constexpr Rgb kDarkBackground{0x0b, 0x14, 0x26};
constexpr std::string_view kNeverReady = "the window never said it was ready: shown anyway";

class DesktopAppTest : public DesktopAppWorld {
 protected:
  // The share of a grid of points inside `frame` that show `colour`, and whether any point
  // shows another colour (something is drawn on the background).
  std::pair<double, bool> background_share(const desktop_session::Rectangle& frame, Rgb colour) {
    auto display = desktop_session::XDisplay::open(session_->display());
    if (!display) return {0, false};
    int same = 0;
    int all = 0;
    for (int row = 1; row < 20; ++row) {
      for (int column = 1; column < 20; ++column) {
        const auto shown =
            display->pixel(frame.x + frame.width * column / 20, frame.y + frame.height * row / 20);
        ++all;
        if (shown && *shown == colour) ++same;
      }
    }
    return {static_cast<double>(same) / all, same < all};
  }
};

// The bundle's app as the user starts it: the window, centred at 900 x 736 on the 1280 x 800
// screen, shows the front-end on the dark theme's background once the page says it is ready;
// closing the window leaves the app running in the menu bar.
TEST_F(DesktopAppTest, TheBundlesAppShowsItsWindowWhenReadyAndOutlivesIt) {
  start_desktop_app();
  const auto window = wait_for_window(kTitle, kWindowBound);
  ASSERT_TRUE(window.has_value()) << "no window\n" << app_log();
  // 900 x 750 clamped to 0.92 of the 800 points high screen, centred. Without a compositor the
  // window's own decorations are a solid border of the same width on every side, outside the
  // window's size.
  const auto& seen = window->content;
  const int border = (seen.width - 900) / 2;
  EXPECT_GE(border, 0);
  EXPECT_LE(border, 8);
  EXPECT_EQ(seen.width, 900 + 2 * border);
  EXPECT_EQ(seen.height, 736 + 2 * border);
  EXPECT_EQ(seen.x, (1280 - 900) / 2 - border);
  EXPECT_EQ(seen.y, (800 - 736) / 2 - border);
  std::pair<double, bool> drawn;
  EXPECT_TRUE(eventually(
      [&] {
        drawn = background_share(seen, kDarkBackground);
        return drawn.first > 0.25 && drawn.second;
      },
      kWindowBound))
      << "background share " << drawn.first << ", something drawn on it: " << drawn.second;
  // The page's window_ready showed it; the fallback 3 s after opening may show it first only
  // when the page was not ready by then (a loaded machine), never after it said so.
  constexpr std::string_view kReady = "window_ready from the window main";
  EXPECT_TRUE(wait_for_log(kReady, 10s)) << app_log();
  // Past the fallback's 3 s from the window's opening.
  std::this_thread::sleep_for(4s);
  const auto log = app_log();
  const auto never_ready = log.find(kNeverReady);
  EXPECT_TRUE(never_ready == std::string::npos || never_ready < log.find(kReady)) << log;

  auto display = desktop_session::XDisplay::open(session_->display());
  ASSERT_TRUE(display.has_value());
  display->request_close(window->id);
  EXPECT_TRUE(eventually([&] { return !display->find(kTitle).has_value(); }, 30s));
  EXPECT_TRUE(wait_for_log("Dock icon: off (menu bar only)", 30s)) << app_log();
  EXPECT_TRUE(desktop_app_->running()) << app_log();
}

// Links: a "vpnapp" link that the desktop opens starts the bundle's app, which hands it to the
// running app. In the page, a new-window link to an https page, or a mailto link, goes to the
// user's browser; javascript:, file: and other schemes go nowhere. A main-frame https
// navigation opens the browser and the window comes back to the app's page.
TEST_F(DesktopAppTest, LinksReachTheAppOrTheUsersBrowserAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  const auto opened = session_->run({"gio", "open", "vpnapp://auth/app?code=x"});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->status, 0) << opened->text;
  EXPECT_TRUE(driven_->wait_for(
      [](std::string_view line) {
        const Json parsed = Json::parse(line, nullptr, false);
        return parsed.is_object() &&
               parsed.value("deep-link", Json()) == Json::array({"vpnapp://auth/app?code=x"});
      },
      30s))
      << app_log();

  const std::vector<std::string> links = {"https://example.com/help", "mailto:help@example.com",
                                          "javascript:void(0)", "file:///etc/passwd",
                                          "custom-scheme://open"};
  for (const auto& link : links) {
    const Json clicked = eval(
        fmt::format("const a = document.createElement('a'); a.href = {}; a.target = '_blank'; "
                    "a.textContent = 'link'; document.body.appendChild(a); a.click(); a.remove(); "
                    "return true",
                    Json(link).dump()));
    EXPECT_EQ(clicked.value("result", Json()), Json(true)) << link << ": " << clicked.dump();
  }
  EXPECT_TRUE(session_->wait_for_opened(
      [](std::string_view url) { return url == "mailto:help@example.com"; }, 30s));
  EXPECT_TRUE(session_->wait_for_opened(
      [](std::string_view url) { return url == "https://example.com/help"; }, 30s));

  const Json app_page = eval("return location.href");
  eval("location.href = 'https://example.com/elsewhere'; return true");
  EXPECT_TRUE(session_->wait_for_opened(
      [](std::string_view url) { return url == "https://example.com/elsewhere"; }, 30s));
  EXPECT_TRUE(wait_for_log("the window's page was being replaced by", 30s)) << app_log();
  Json now;
  EXPECT_TRUE(eventually(
      [&] {
        now = eval("return location.href", 10s);
        return now.contains("result") && now["result"] == app_page["result"];
      },
      30s))
      << now.dump();
  EXPECT_THAT(session_->opened_urls(),
              ::testing::UnorderedElementsAre("https://example.com/help", "mailto:help@example.com",
                                              "https://example.com/elsewhere"));
}

// "sign_in" from the page hands the website's sign-in address to the user's browser.
TEST_F(DesktopAppTest, SignInOpensTheWebsitesSignInPageInTheUsersBrowser) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  const Json answered = page_command("sign_in", {{"createAccount", false}});
  ASSERT_TRUE(answered.contains("result")) << answered.dump() << "\n" << app_log();
  EXPECT_EQ(answered["result"][0], Json(200)) << answered.dump();
  std::string opened;
  EXPECT_TRUE(session_->wait_for_opened(
      [&](std::string_view url) {
        opened = url;
        return url.find("/signin?") != std::string_view::npos;
      },
      30s))
      << "opened: " << opened << "\n"
      << app_log();
  EXPECT_THAT(opened, ::testing::StartsWith("https://www.quorvel.com/signin?"));
}

class DesktopAppVpnTest : public DesktopAppTest {
 protected:
  // The hosted app's process is the one the extension must allow.
  DesktopAppVpnTest() { allowed_executable_ = QV_DESKTOP_UI_HOST; }
};

// vpn_connect from the page goes through the app's dispatch and the real extension, and
// vpn_state then answers connected.
TEST_F(DesktopAppVpnTest, VpnConnectFromThePageConnectsThroughTheExtension) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  const Json connected = page_command("vpn_connect", {{"location", kLocation}}, 150s);
  ASSERT_TRUE(connected.contains("result") && connected["result"].is_array())
      << connected.dump() << "\n"
      << app_log() << logs();
  ASSERT_EQ(connected["result"][0], Json(200)) << connected.dump() << "\n" << app_log() << logs();
  EXPECT_EQ(wait_for_state("connected", 30s).value("type", ""), "connected");
  const Json state = page_command("vpn_state", Json::object());
  ASSERT_TRUE(state.contains("result")) << state.dump();
  EXPECT_EQ(state["result"][0], Json(200)) << state.dump();
  EXPECT_NE(state["result"][1].dump().find("connected"), std::string::npos) << state.dump();
}

}  // namespace
}  // namespace qv::e2e
