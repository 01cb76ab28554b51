// Sign-ins that finish outside the app, with the whole app in a desktop session: the QR code the
// app shows is read by a phone's Chromium, which approves it; the website's sign-in page opens
// in the user's default browser (headless Chromium) and its token link comes back through
// xdg-open, the app's desktop entry and a second instance that hands it to the running app.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <string>

#include "desktop_browser_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kEmail = "web@quorvel.test";
constexpr std::string_view kPassword = "correct horse";
// The user the phone's page approves as.
constexpr std::string_view kPhoneEmail = "phone@quorvel.test";
constexpr std::string_view kNotStarted = "this sign-in link was not started from this app";
constexpr auto kBound = 60s;

class DesktopBrowserSignInTest : public DesktopBrowserWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopBrowserWorld::SetUp());
    if (IsSkipped()) return;
    world_->service().seed_user(
        {.email = std::string(kEmail), .password = std::string(kPassword), .name = "Web"});
    world_->service().seed_user({.email = std::string(kPhoneEmail), .name = "Phone"});
    // Signed out: no kept session.
    ASSERT_NO_FATAL_FAILURE(seed_token(""));
  }

  // The e-mail address of the signed-in user, "" when signed out.
  std::string signed_in_email() {
    const Json user = profile();
    return user.is_object() ? user.value("email", "") : "";
  }

  // The codes the app sent to the browser code exchange, in order.
  std::vector<std::string> exchanged_codes() const {
    std::vector<std::string> codes;
    for (const auto& request : world_->service().requests()) {
      if (request.path != "/api/app/auth/browser/exchange") continue;
      const Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object()) codes.push_back(body.value("code", ""));
    }
    return codes;
  }

  browser::PageState step(const browser::Result<browser::PageState>& done) {
    EXPECT_TRUE(done.has_value()) << done.error();
    return done.value_or(browser::PageState{});
  }
};

// The phone reads the QR image the app answered auth_qr_start with, opens its address and
// approves: the app's poll exchanges the phone's code and signs in. The exchanged code stays
// used while signed in (its link is only logged) and is forgotten by the sign-out (the same
// link then meets no pending sign-in and is an expired one).
TEST_F(DesktopBrowserSignInTest, TheQrCodeReadByThePhoneAndApprovedThereSignsTheAppIn) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  ASSERT_NO_FATAL_FAILURE(start_phone());
  EXPECT_EQ(signed_in_email(), "");

  const Json shown = answered("auth_qr_start", {{"language", "en"}, {"attemptId", "qr-attempt-1"}});
  ASSERT_TRUE(shown.is_object()) << app_log();
  const std::string url = scan_qr(shown.value("qrSvg", ""));
  EXPECT_EQ(url, shown.value("url", ""));
  ASSERT_THAT(url, HasSubstr("/qr/"));
  step(phone_->open(url));
  EXPECT_THAT(step(phone_->click("text=Approve")).text, HasSubstr("Sign-in approved"));
  EXPECT_TRUE(eventually([&] { return signed_in_email() == kPhoneEmail; }, kBound)) << app_log();

  const auto codes = exchanged_codes();
  ASSERT_EQ(codes.size(), 1U);
  const std::string link = "vpnapp://auth/app?code=" + codes[0];
  xdg_open(link);
  EXPECT_TRUE(wait_for_log("Apple sign-in: the link came again after its code was used", kBound))
      << app_log();
  EXPECT_EQ(answered("sign_out", Json::object(), 90s), Json()) << app_log();
  EXPECT_EQ(signed_in_email(), "");
  xdg_open(link);
  EXPECT_TRUE(wait_for_log("Apple sign-in: This sign-in has expired. Please try again.", kBound))
      << app_log();
  EXPECT_EQ(exchanged_codes().size(), 1U) << "a link of a used code reached the service";
}

// sign_in opens the website's sign-in page in the default browser; the page's token link,
// opened on the desktop, starts the app's desktop entry, whose instance hands it to the running
// app: signed in. The same link again is refused, and so is the link of a sign-in page opened
// before a sign-out.
TEST_F(DesktopBrowserSignInTest, TheWebsitesTokenLinkSignsTheRunningAppInOnceAndNotAfterSignOut) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  ASSERT_NO_FATAL_FAILURE(start_default_browser());

  const std::string link = sign_in_on_website(kEmail, kPassword);
  EXPECT_THAT(session_->opened_urls().back(), HasSubstr("/signin?"));
  ASSERT_THAT(link, StartsWith("vpnapp://auth/done?token="));
  EXPECT_EQ(xdg_open(link), 0);
  EXPECT_TRUE(eventually([&] { return signed_in_email() == kEmail; }, kBound)) << app_log();

  EXPECT_EQ(xdg_open(link), 0);
  EXPECT_TRUE(wait_for_log(kNotStarted, kBound)) << app_log();
  EXPECT_EQ(signed_in_email(), kEmail);

  const std::string later = sign_in_on_website(kEmail, kPassword);
  ASSERT_THAT(later, StartsWith("vpnapp://auth/done?token="));
  EXPECT_EQ(answered("sign_out", Json::object(), 90s), Json()) << app_log();
  EXPECT_EQ(xdg_open(later), 0);
  EXPECT_TRUE(wait_for_log_count(kNotStarted, 2, kBound)) << app_log();
  EXPECT_EQ(signed_in_email(), "");
}

// A token link that starts the app (none runs) was not started from this instance: refused,
// nothing kept. The link is a real one of the website, for a state the app never made.
TEST_F(DesktopBrowserSignInTest, AColdStartByATokenLinkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_default_browser());
  step(browser_->open(
      "https://www.quorvel.com/signin?source=desktop&deviceName=Desk&osInfo=Linux&hardwareId=h1"
      "&deviceFingerprint=fp-1&appVersion=2.0.4&lang=en&state=not-from-the-app"));
  step(browser_->fill("input[name=email]", kEmail));
  step(browser_->fill("input[name=password]", kPassword));
  step(browser_->click("text=Sign in"));
  const auto page = step(browser_->click("text=Open Quorvel"));
  ASSERT_EQ(page.external.size(), 1U);
  ASSERT_THAT(page.external[0], StartsWith("vpnapp://auth/done?token="));

  ASSERT_NO_FATAL_FAILURE(start_by_link(page.external[0]));
  EXPECT_TRUE(wait_for_log(kNotStarted, 120s)) << app_log();
  EXPECT_EQ(kept_token(), "");
}

}  // namespace
}  // namespace qv::e2e
