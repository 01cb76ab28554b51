// Signing in through the real window: the bundle's app in a desktop session under Xvfb with no
// kept session opens on the sign-in view; the user types an e-mail address, then the code the
// local service mailed, with the keyboard (xdotool), and the app shows the dashboard.

#include <gmock/gmock.h>

#include <chrono>

#include "desktop_app_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Quorvel VPN";
constexpr std::string_view kEmail = "window@example.com";
constexpr auto kBound = 60s;
// The first screen's "Continue with Google" button, 400 by 48 pixels of light grey.
constexpr desktop_session::Rgb kGoogleButton{242, 242, 242};
constexpr int kGoogleButtonPixels = 12000;

class DesktopSignInTest : public DesktopAppWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppWorld::SetUp());
    if (IsSkipped()) return;
    world_->offer_locations({"paris", "london"});
    world_->service().seed_user({.email = std::string(kEmail), .name = "Window"});
    // Signed out: no kept session.
    ASSERT_NO_FATAL_FAILURE(seed_token(""));
  }

  // Runs xdotool as the user on the session's display.
  void xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto ran = session_->run(argv);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->status, 0) << ran->text;
  }
};

// The first screen's fields in keyboard order: two in the window's header, the language
// picker, Google, Apple, then the e-mail field. Enter sends the address; the code field has the
// focus on the next screen, and its sixth digit verifies.
TEST_F(DesktopSignInTest, AnEmailCodeTypedInTheWindowSignsInAndShowsTheDashboard) {
  start_desktop_app();
  const auto window = wait_for_window(kTitle, kBound);
  ASSERT_TRUE(window.has_value()) << app_log();
  ASSERT_TRUE(eventually(
      [&] {
        const auto shot = screen();
        return shot && desktop_session::colour_pixels(*shot, kGoogleButton) >= kGoogleButtonPixels;
      },
      120s))
      << "the sign-in view did not show\n"
      << app_log();

  ASSERT_NO_FATAL_FAILURE(xdotool({"windowfocus", "--sync", std::to_string(window->id)}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"key", "--delay", "150", "Tab", "Tab", "Tab", "Tab", "Tab"}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "40", std::string(kEmail)}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"key", "Return"}));
  ASSERT_TRUE(wait_for_log("auth_email_start from the window", kBound)) << app_log();
  std::optional<std::string> code;
  ASSERT_TRUE(eventually(
      [&] {
        code = world_->service().mailbox_code(std::string(kEmail));
        return code.has_value();
      },
      kBound));

  // The code screen (no Google button) focuses its field once shown.
  EXPECT_TRUE(eventually(
      [&] {
        const auto shot = screen();
        return shot && desktop_session::colour_pixels(*shot, kGoogleButton) < 1000;
      },
      kBound));
  ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "80", *code}));
  EXPECT_TRUE(wait_for_log("auth_email_verify from the window", kBound)) << app_log();

  // The dashboard: the home screen's orange connect button.
  EXPECT_TRUE(wait_for_ring(kConnectOrange, kConnectRadius, kConnectPixels, 120s).has_value())
      << "no dashboard after the code\n"
      << app_log();
}

}  // namespace
}  // namespace qv::e2e
