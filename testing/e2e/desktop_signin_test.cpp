// Signing in through the real window: the bundle's app in a desktop session under Xvfb with no
// kept session opens on the sign-in view; the user types an e-mail address, then the code the
// local service mailed, with the keyboard (xdotool), and the app shows the dashboard. A keyring
// that refuses to keep the sign-in is said in the window, and a fresh code then signs in.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <optional>
#include <string_view>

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

// The sign-in view as a screen reader reads it.
class DesktopKeyringSignInTest : public DesktopSignInTest {
 protected:
  DesktopKeyringSignInTest() { accessibility_ = true; }

  bool wait_for_text(std::string_view text) const {
    return session_->wait_for_accessible_text(
        [&](std::string_view line) { return line.find(text) != std::string_view::npos; }, kBound);
  }
};

// The login keyring locked and its unlock refused, as when the user cancels the prompt: the
// code signs in at the service, the app cannot keep the sign-in, and the window says so. The
// service took that code, so "Send a new code" (the next stop after the emptied field) asks for
// a new one at once; with the keyring unlocked, its code signs in and the dashboard shows.
TEST_F(DesktopKeyringSignInTest, ARefusedKeyringIsSaidAndAFreshCodeThenSignsIn) {
  start_desktop_app();
  const auto window = wait_for_window(kTitle, kBound);
  ASSERT_TRUE(window.has_value()) << app_log();
  ASSERT_TRUE(wait_for_text("Continue with Google")) << "the sign-in view did not show\n"
                                                     << app_log();
  ASSERT_NO_FATAL_FAILURE(xdotool({"windowfocus", "--sync", std::to_string(window->id)}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"key", "--delay", "150", "Tab", "Tab", "Tab", "Tab", "Tab"}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "40", std::string(kEmail)}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"key", "Return"}));
  std::optional<std::string> first;
  ASSERT_TRUE(eventually(
      [&] {
        first = world_->service().mailbox_code(std::string(kEmail));
        return first.has_value();
      },
      kBound));
  ASSERT_TRUE(wait_for_text("Check your email")) << app_log();

  const auto locked = session_->lock_keyring();
  ASSERT_TRUE(locked.has_value()) << locked.error();
  ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "80", *first}));
  EXPECT_TRUE(wait_for_text("Quorvel could not save your sign-in: the keyring was not unlocked."))
      << app_log();

  const auto unlocked = session_->unlock_keyring();
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  ASSERT_NO_FATAL_FAILURE(xdotool({"key", "--delay", "150", "Tab", "Return"}));
  std::optional<std::string> fresh;
  ASSERT_TRUE(eventually(
      [&] {
        fresh = world_->service().mailbox_code(std::string(kEmail));
        return fresh.has_value() && *fresh != *first;
      },
      kBound))
      << app_log();
  EXPECT_TRUE(wait_for_text(fmt::format("We sent a new code to {}.", kEmail))) << app_log();
  // The code field has the focus again.
  ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "80", *fresh}));
  EXPECT_TRUE(wait_for_ring(kConnectOrange, kConnectRadius, kConnectPixels, 120s).has_value())
      << "no dashboard after the fresh code\n"
      << app_log();
}

}  // namespace
}  // namespace qv::e2e
