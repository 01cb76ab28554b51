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
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kEmail = "web@quorvel.test";
constexpr std::string_view kPassword = "correct horse";
// The user the phone's page approves as.
constexpr std::string_view kPhoneEmail = "phone@quorvel.test";
// Who the website's Apple page and Google's consent page sign in as.
constexpr std::string_view kAppleEmail = "apple.user@privaterelay.appleid.test";
constexpr std::string_view kGoogleEmail = "google.user@gmail.test";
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

  // The JSON object bodies the app sent to `path` of the service, in order.
  std::vector<Json> sent_bodies(std::string_view path) const {
    std::vector<Json> bodies;
    for (const auto& request : world_->service().requests()) {
      if (request.path != path) continue;
      Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object()) bodies.push_back(std::move(body));
    }
    return bodies;
  }

  // The codes the app sent to the browser code exchange, in order.
  std::vector<std::string> exchanged_codes() const {
    std::vector<std::string> codes;
    for (const auto& body : sent_bodies("/api/app/auth/browser/exchange")) {
      codes.push_back(body.value("code", ""));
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

// auth_apple finds no Apple sheet here and opens the website's Apple page in the default
// browser, which hands back one code two ways: the page's loopback link reaches the app's
// listener (signed in, "Return to Quorvel") and its app link, opened on the desktop, reaches
// the running app through its desktop entry. The code is exchanged once.
TEST_F(DesktopBrowserSignInTest, AppleInTheDefaultBrowserSignsInOnceForItsLoopbackAndItsLink) {
  world_->service().seed_user({.email = std::string(kAppleEmail), .name = "Apple"});
  world_->service().website_sign_in().script_apple({qv::local_service::AppleReturn::Both});
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  ASSERT_NO_FATAL_FAILURE(start_default_browser());

  EXPECT_EQ(answered("auth_apple", {{"language", "en"}}), Json("browser"));
  EXPECT_TRUE(wait_for_log("Apple's sheet is not available here", kBound)) << app_log();
  // The page is open once the default browser shows it.
  step(browser_->wait_for_text("Continue with Apple"));
  ASSERT_THAT(session_->opened_urls(), Not(IsEmpty()));
  EXPECT_THAT(session_->opened_urls().back(),
              StartsWith("https://www.quorvel.com/api/auth/oauth/apple?source=app&"));
  step(browser_->click("text=Continue with Apple"));
  const auto linked = step(browser_->click("#app-link"));
  ASSERT_EQ(linked.external.size(), 1U);
  ASSERT_THAT(linked.external[0], StartsWith("vpnapp://auth/app?code="));
  EXPECT_THAT(step(browser_->click("text=Continue in this browser")).text,
              HasSubstr("Return to Quorvel"));
  EXPECT_TRUE(eventually([&] { return signed_in_email() == kAppleEmail; }, kBound)) << app_log();
  EXPECT_NE(kept_token(), "");

  EXPECT_EQ(xdg_open(linked.external[0]), 0);
  EXPECT_TRUE(wait_for_log("Apple sign-in: the link came again after its code was used", kBound))
      << app_log();
  EXPECT_EQ(signed_in_email(), kAppleEmail);
  EXPECT_EQ(exchanged_codes().size(), 1U) << "the code was exchanged for each way it came";
}

// auth_google opens Google's consent page in the default browser. Denied there, the command
// answers cancelled and the browser shows the cancelled page; with consent the code comes to the
// loopback and is exchanged at the token endpoint, the service asks for the terms of an account
// that has not accepted them, and auth_google_complete, called as the page does with the name
// typed there, signs in.
TEST_F(DesktopBrowserSignInTest, GoogleDeniedInTheDefaultBrowserIsCancelledThenConsentSignsIn) {
  world_->service().seed_user({.email = std::string(kGoogleEmail), .terms_accepted = false});
  ASSERT_NO_FATAL_FAILURE(start_hosted_app());
  ASSERT_NO_FATAL_FAILURE(start_default_browser());
  constexpr std::string_view kConsent = "Choose an account to continue to Quorvel.";

  const int denied = start_page_command("auth_google");
  step(browser_->wait_for_text(kConsent));
  EXPECT_THAT(session_->opened_urls().back(),
              StartsWith("https://accounts.google.com/o/oauth2/v2/auth?client_id="));
  EXPECT_THAT(step(browser_->click("text=Cancel")).text, HasSubstr("Sign-in cancelled"));
  EXPECT_EQ(answered_later(denied), Json({{"step", "cancelled"}})) << app_log();
  EXPECT_EQ(signed_in_email(), "");

  const int consented = start_page_command("auth_google");
  step(browser_->wait_for_text(kConsent));
  EXPECT_THAT(step(browser_->click("text=Continue")).text, HasSubstr("Return to Quorvel"));
  const Json terms = answered_later(consented);
  ASSERT_EQ(terms.value("step", ""), "needs_terms") << terms.dump() << "\n" << app_log();
  EXPECT_EQ(terms.value("email", ""), kGoogleEmail);
  EXPECT_EQ(signed_in_email(), "");

  const Json done = answered(
      "auth_google_complete",
      {{"ticket", terms.value("ticket", "")}, {"fullName", "  Goo Gle "}, {"termsAccepted", true}});
  EXPECT_EQ(done.value("step", ""), "signed_in") << done.dump();
  const auto completions = sent_bodies("/api/app/auth/social/complete");
  ASSERT_EQ(completions.size(), 1U);
  EXPECT_EQ(completions[0].value("fullName", ""), "Goo Gle") << completions[0].dump();
  EXPECT_EQ(signed_in_email(), kGoogleEmail);
  EXPECT_NE(kept_token(), "");
}

}  // namespace
}  // namespace qv::e2e
