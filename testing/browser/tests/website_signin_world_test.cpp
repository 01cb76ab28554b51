#include <fmt/format.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "browser_world.hpp"
#include "loopback_catcher.hpp"
#include "recorded_sign_ins.hpp"

namespace qv::browser {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr auto kBound = std::chrono::seconds(60);
// A PKCE pair (RFC 7636's example).
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The base64url SHA-256 of kVerifier. The pages are given the challenge and the token request the
// verifier, so the two can only change together.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Has no character that a URL would escape or a regular expression would interpret, because the
// tests compare it as it stands and put it into a pattern.
constexpr const char* kState = "st-Ab_12";

class WebsiteSignInWorldTest : public BrowserWorldTest {
 protected:
  void SetUp() override {
    BrowserWorldTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it is
    // checked before world_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    world_->service().website_sign_in().use_browser_sign_ins(sign_ins_);
    auto catcher = LoopbackCatcher::start(world_->machine());
    ASSERT_TRUE(catcher.has_value()) << catcher.error();
    catcher_ = std::move(*catcher);
  }

  void TearDown() override { catcher_.reset(); }

  // A failed step is recorded and the test goes on with an empty page, so callers can read the
  // result without checking it.
  PageState step(const Result<PageState>& done) {
    EXPECT_TRUE(done.has_value()) << done.error();
    return done.value_or(PageState{});
  }

  // Usable only once the catcher runs, as its port is part of the address. The redirect address is
  // percent-encoded (%3A for ":", %2F for "/") to remain one query value.
  std::string google_consent_url() const {
    return fmt::format(
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=local-desktop.apps.quorvel.test"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}&response_type=code&scope=openid+email+profile"
        "&code_challenge={}&code_challenge_method=S256&state={}&nonce=n-1&prompt=select_account",
        catcher_->port(), kChallenge, kState);
  }

  // Shared with the service, so a test can see what the pages issued or approved. "Qr7-code" is
  // the code that the QR test opens.
  std::shared_ptr<local_service::RecordedSignIns> sign_ins_ =
      std::make_shared<local_service::RecordedSignIns>(std::vector<std::string>{"Qr7-code"});
  std::unique_ptr<LoopbackCatcher> catcher_;
};

TEST_F(WebsiteSignInWorldTest, ApplePageRedirectsTheBrowserToTheAppsLoopbackListener) {
  step(browser_->open(
      fmt::format("https://www.quorvel.com/api/auth/oauth/apple?source=desktop&challenge={}&lang=en"
                  "&loopbackPort={}&loopbackState={}",
                  kChallenge, catcher_->port(), kState)));
  const auto page = step(browser_->click("text=Continue with Apple"));
  EXPECT_THAT(page.text, HasSubstr("Return to Quorvel"));
  // The catcher answers before it stores the request line, so the page can be on screen a moment
  // earlier than the line; hence a wait, not a plain read.
  const auto request = catcher_->wait_for_request(kBound);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, fmt::format("GET /apple?code=code-1&state={} HTTP/1.1", kState));
  EXPECT_EQ(sign_ins_->issued().at(0).first, kChallenge);
}

TEST_F(WebsiteSignInWorldTest, ApplePageCanHandTheSameCodeToTheAppAndToTheLoopback) {
  // Scripted before the page is opened, so that this sign-in offers both ways back.
  world_->service().website_sign_in().script_apple({local_service::AppleReturn::Both});
  step(browser_->open(
      fmt::format("https://www.quorvel.com/api/auth/oauth/apple?source=desktop&challenge={}&lang=en"
                  "&loopbackPort={}&loopbackState={}",
                  kChallenge, catcher_->port(), kState)));
  step(browser_->click("text=Continue with Apple"));
  // The heading says "Open Quorvel" too.
  EXPECT_EQ(step(browser_->click("#app-link")).external,
            std::vector<std::string>{"vpnapp://auth/app?code=code-1"});
  // The app link left the page where it was, so its other link can still be clicked.
  EXPECT_THAT(step(browser_->click("text=Continue in this browser")).text,
              HasSubstr("Return to Quorvel"));
  const auto request = catcher_->wait_for_request(kBound);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, fmt::format("GET /apple?code=code-1&state={} HTTP/1.1", kState));
  // A single issued entry shows that both ways carried one code, not two.
  EXPECT_EQ(sign_ins_->issued().size(), 1U);
}

TEST_F(WebsiteSignInWorldTest, GoogleConsentReturnsACodeThatTheTokenEndpointExchangesOnce) {
  step(browser_->open(google_consent_url()));
  step(browser_->click("text=Continue"));
  const auto request = catcher_->wait_for_request(kBound);
  ASSERT_TRUE(request.has_value());
  const std::string prefix = fmt::format("GET /?state={}&code=", kState);
  ASSERT_THAT(*request, StartsWith(prefix));
  // The code runs from the end of the prefix to the next "&". The prefix is 26 characters long
  // with this state, so an "&" at position 36 gives a code of 10 characters; the request must have
  // a parameter after the code.
  const std::string code =
      request->substr(prefix.size(), request->find('&', prefix.size()) - prefix.size());
  // curl sends --data values unchanged, so the redirect address is encoded here, and the code is
  // passed on just as it stood in the request line.
  const std::vector<std::string> exchange = {
      "curl",
      "-sS",
      "--max-time",
      "20",
      "https://oauth2.googleapis.com/token",
      "--data",
      "grant_type=authorization_code",
      "--data",
      "code=" + code,
      "--data",
      std::string("code_verifier=") + kVerifier,
      "--data",
      fmt::format("redirect_uri=http%3A%2F%2F127.0.0.1%3A{}", catcher_->port()),
      "--data",
      "client_id=local-desktop.apps.quorvel.test"};
  const auto first = world_->machine().check(exchange);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto tokens = nlohmann::json::parse(*first, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object, so the test stops here
  // and prints the reply.
  ASSERT_TRUE(tokens.is_object()) << *first;
  const auto identity =
      world_->service().website_sign_in().google_identity(tokens.value("id_token", ""));
  ASSERT_TRUE(identity.has_value()) << *first;
  EXPECT_EQ(identity->email, "google.user@gmail.test");
  // The nonce of the consent address has come back inside the identity token.
  EXPECT_EQ(identity->nonce, "n-1");
  // The same command again, with a code already used. Without --fail, curl exits with 0 on an HTTP
  // error too, so the refusal is read from the body.
  const auto again = world_->machine().check(exchange);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_THAT(*again, HasSubstr("invalid_grant"));
}

TEST_F(WebsiteSignInWorldTest, GoogleAccessDeniedReturnsTheErrorAndTheState) {
  step(browser_->open(google_consent_url()));
  step(browser_->click("text=Cancel"));
  const auto request = catcher_->wait_for_request(kBound);
  ASSERT_TRUE(request.has_value());
  // Comparing the whole line also shows that no code was sent along with the error.
  EXPECT_EQ(*request, fmt::format("GET /?state={}&error=access_denied HTTP/1.1", kState));
}

TEST_F(WebsiteSignInWorldTest, SignInFormEndsInATokenLinkWithTheAppsState) {
  world_->service().seed_user({.email = "web@quorvel.test", .password = "correct horse"});
  step(browser_->open(fmt::format(
      "https://www.quorvel.com/signin?source=desktop&deviceName=Desk&osInfo=Linux&hardwareId=h1"
      "&deviceFingerprint=fp-1&appVersion=2.0.4&lang=en&state={}",
      kState)));
  step(browser_->fill("input[name=email]", "web@quorvel.test"));
  step(browser_->fill("input[name=password]", "correct horse"));
  EXPECT_THAT(step(browser_->click("text=Sign in")).text, HasSubstr("You're signed in"));
  const auto page = step(browser_->click("text=Open Quorvel"));
  // Stops the test on an empty list, since the next check reads element 0.
  ASSERT_EQ(page.external.size(), 1U);
  // The whole link has to match, so nothing may follow the state. "\\?" in the source is a literal
  // question mark in the pattern.
  EXPECT_THAT(
      page.external[0],
      MatchesRegex(fmt::format("vpnapp://auth/done\\?token=[A-Za-z0-9._-]+&state={}", kState)));
}

TEST_F(WebsiteSignInWorldTest, QrPhonePageApprovesTheCode) {
  step(browser_->open("https://www.quorvel.com/qr/Qr7-code"));
  EXPECT_THAT(step(browser_->click("text=Approve")).text, HasSubstr("Sign-in approved"));
  // The page shows what the phone's user sees; this shows that the approval reached the record as
  // well.
  EXPECT_EQ(sign_ins_->qr_state("Qr7-code"), "approved");
}

}  // namespace
}  // namespace qv::browser
