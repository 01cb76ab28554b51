#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../src/website/website_forms.hpp"
#include "recorded_sign_ins.hpp"
#include "service_fixture.hpp"

namespace qv::local_service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A PKCE pair (RFC 7636's example).
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kGoogleClient = "local-desktop.apps.quorvel.test";

// The value of a head line such as "Location", "" when absent.
std::string header_of(const HttpsAnswer& answer, std::string_view name) {
  std::string head = answer.head;
  const auto at = head.find(std::string(name) + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return head.substr(start, head.find('\r', start) - start);
}

class WebsiteSignInTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalService::Options options;
    options.host_names = {WebsiteSignIn::kGoogleAuthorizationHost, WebsiteSignIn::kGoogleTokenHost};
    start(std::move(options));
    service_->website_sign_in().use_browser_sign_ins(sign_ins_);
  }

  HttpsAnswer send(const std::string& method, const std::string& host, const std::string& target,
                   const std::string& form = {}) const {
    HttpsRequest request;
    request.method = method;
    request.url = "https://" + host + ":" + std::to_string(service_->port()) + target;
    request.resolve = {host + ":" + std::to_string(service_->port()) + ":127.0.0.1"};
    request.ca_file = service_->ca_file();
    request.body = form;
    if (!form.empty()) request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return send_https(request);
  }
  HttpsAnswer website(const std::string& method, const std::string& target,
                      const std::string& form = {}) const {
    return send(method, "127.0.0.1", target, form);
  }

  // The consent page's Continue: a code for the loopback redirect.
  std::string google_code(const std::string& redirect_uri = "http://127.0.0.1:4711") const {
    const auto answer = send(
        "POST", WebsiteSignIn::kGoogleAuthorizationHost, WebsiteSignIn::kGoogleAuthorizationPath,
        "client_id=" + std::string(kGoogleClient) + "&redirect_uri=" + redirect_uri +
            "&response_type=code&code_challenge=" + kChallenge +
            "&code_challenge_method=S256&state=st&nonce=n-1&"
            "email=someone%40gmail.test&decision=allow");
    const std::string location = header_of(answer, "Location");
    const auto code = location.find("code=");
    EXPECT_NE(code, std::string::npos) << answer.status << " " << answer.head << answer.body;
    return location.substr(code + 5, location.find('&', code) - code - 5);
  }

  HttpsAnswer exchange(const std::map<std::string, std::string>& pairs) const {
    std::string form;
    for (const auto& [name, value] : pairs) form += (form.empty() ? "" : "&") + name + "=" + value;
    return send("POST", WebsiteSignIn::kGoogleTokenHost, WebsiteSignIn::kGoogleTokenPath, form);
  }

  std::map<std::string, std::string> good_exchange(const std::string& code) const {
    return {{"grant_type", "authorization_code"},
            {"code", code},
            {"code_verifier", kVerifier},
            {"redirect_uri", "http://127.0.0.1:4711"},
            {"client_id", kGoogleClient}};
  }

  std::shared_ptr<RecordedSignIns> sign_ins_ =
      std::make_shared<RecordedSignIns>(std::vector<std::string>{"qr-Code_1"});
};

TEST(WebsiteForms, DecodeWhatBrowsersSendAndEncodeWhatPagesLinkTo) {
  struct Case {
    const char* text;
    FormValues values;
  };
  const std::vector<Case> cases = {
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"a=%2F%3d%zz%4&a=second", {{"a", "/=%zz%4"}}},  // bad escapes stay; the first value wins
      {"flag&=nameless&c=", {{"flag", ""}, {"c", ""}}},
      {"s=%E2%9C%93&&", {{"s", "\u2713"}}},
      {"", {}},
  };
  for (const auto& test : cases) EXPECT_EQ(decode_form(test.text), test.values) << test.text;
  const std::string encoded = encode_form({{"state", "a&b= c/\"'<"}, {"code", "4/x"}});
  EXPECT_EQ(encoded, "state=a%26b%3D%20c%2F%22%27%3C&code=4%2Fx");
  EXPECT_EQ(decode_form(encoded), (FormValues{{"state", "a&b= c/\"'<"}, {"code", "4/x"}}));
  EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST_F(WebsiteSignInTest, GoogleTokenEndpointBindsTheCodeToItsClientRedirectAndVerifier) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    long status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"grant type", {{"grant_type", "refresh_token"}}, 400, "unsupported_grant_type"},
      {"client", {{"client_id", "other.apps.test"}}, 401, "invalid_client"},
      {"secret", {{"client_secret", "wrong"}}, 401, "invalid_client"},
      {"code", {{"code", "4%2Funknown"}}, 400, "invalid_grant"},
      {"redirect", {{"redirect_uri", "http://127.0.0.1:4712"}}, 400, "redirect_uri_mismatch"},
      {"verifier",
       {{"code_verifier", "another-verifier-another-verifier-another-v"}},
       400,
       "invalid_grant"},
  };
  for (const auto& test : cases) {
    auto pairs = good_exchange(google_code());
    for (const auto& [name, value] : test.change) pairs[name] = value;
    const auto answer = exchange(pairs);
    EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.body;
    EXPECT_EQ(json_of(answer).value("error", ""), test.error) << test.name;
    EXPECT_FALSE(json_of(answer).contains("id_token")) << test.name;
  }

  // Five pairs without a secret pass; the ID token names the consenting address and the nonce.
  const std::string code = google_code();
  const auto answer = exchange(good_exchange(code));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto identity =
      service_->website_sign_in().google_identity(json_of(answer).value("id_token", ""));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->email, "someone@gmail.test");
  EXPECT_EQ(identity->nonce, "n-1");
  EXPECT_EQ(identity->audience, kGoogleClient);
  EXPECT_FALSE(service_->website_sign_in().google_identity("forged.token.text").has_value());
  // A code works once.
  EXPECT_EQ(json_of(exchange(good_exchange(code))).value("error", ""), "invalid_grant");
}

TEST_F(WebsiteSignInTest, GoogleTokenEndpointAnswersWhatTheTestScripts) {
  service_->website_sign_in().script_google_token(GoogleTokenScript::LongRefusal);
  service_->website_sign_in().script_google_token(GoogleTokenScript::NoIdToken);
  const auto refused = exchange(good_exchange(google_code()));
  EXPECT_EQ(refused.status, 400);
  EXPECT_GT(refused.body.size(), 300U);
  const auto without = exchange(good_exchange(google_code()));
  EXPECT_EQ(without.status, 200);
  EXPECT_FALSE(json_of(without).contains("id_token")) << without.body;
  EXPECT_TRUE(json_of(exchange(good_exchange(google_code()))).contains("id_token"));
}

TEST_F(WebsiteSignInTest, GoogleAuthorizationRedirectsOnlyToTheLoopback) {
  const std::string request = std::string(WebsiteSignIn::kGoogleAuthorizationPath) +
                              "?client_id=" + kGoogleClient +
                              "&response_type=code&scope=openid&code_challenge=" + kChallenge +
                              "&code_challenge_method=S256&state=s%26t";
  const auto consent = send("GET", WebsiteSignIn::kGoogleAuthorizationHost,
                            request + "&redirect_uri=http://127.0.0.1:4711");
  EXPECT_EQ(consent.status, 200);
  EXPECT_THAT(consent.body, HasSubstr("value=\"s&amp;t\""));
  for (const char* redirect :
       {"https://evil.test/", "http://127.0.0.1.evil.test:80", "http://127.0.0.1:x"}) {
    const auto blocked =
        send("GET", WebsiteSignIn::kGoogleAuthorizationHost, request + "&redirect_uri=" + redirect);
    EXPECT_EQ(blocked.status, 400) << redirect;
    EXPECT_THAT(blocked.body, HasSubstr("redirect_uri_mismatch")) << redirect;
  }
  const auto denied = send(
      "POST", WebsiteSignIn::kGoogleAuthorizationHost, WebsiteSignIn::kGoogleAuthorizationPath,
      request.substr(request.find('?') + 1) + "&redirect_uri=http://127.0.0.1:4711&decision=deny");
  EXPECT_EQ(denied.status, 302);
  EXPECT_EQ(header_of(denied, "Location"), "http://127.0.0.1:4711?state=s%26t&error=access_denied");
}

TEST_F(WebsiteSignInTest, ApplePageReturnsTheCodeTheWayTheTestPicks) {
  const std::string challenge = kChallenge;
  const std::string page = "/api/auth/oauth/apple?source=desktop&challenge=" + challenge +
                           "&lang=en&loopbackPort=4711&loopbackState=st8";
  EXPECT_THAT(website("GET", page).body, HasSubstr("Continue with Apple"));
  EXPECT_EQ(website("GET", "/api/auth/oauth/apple?challenge=short").status, 400);
  const std::string click =
      "challenge=" + challenge + "&loopbackPort=4711&loopbackState=st8&email=me%40icloud.test";

  const auto loopback = website("POST", "/api/auth/oauth/apple", click);
  EXPECT_EQ(loopback.status, 302);
  EXPECT_EQ(header_of(loopback, "Location"), "http://127.0.0.1:4711/apple?code=code-1&state=st8");
  ASSERT_EQ(sign_ins_->issued().size(), 1U);
  EXPECT_EQ(sign_ins_->issued()[0], std::pair(challenge, std::string("me@icloud.test")));

  service_->website_sign_in().script_apple({AppleReturn::Error, "apple_email_required"});
  service_->website_sign_in().script_apple({AppleReturn::Link});
  service_->website_sign_in().script_apple({AppleReturn::Both});
  EXPECT_EQ(header_of(website("POST", "/api/auth/oauth/apple", click), "Location"),
            "http://127.0.0.1:4711/apple?error=apple_email_required&state=st8");
  EXPECT_EQ(sign_ins_->issued().size(), 1U);
  const auto link = website("POST", "/api/auth/oauth/apple", click);
  EXPECT_THAT(link.body, HasSubstr("href=\"vpnapp://auth/app?code=code-2\""));
  EXPECT_THAT(link.body, Not(HasSubstr("127.0.0.1")));
  const auto both = website("POST", "/api/auth/oauth/apple", click);
  EXPECT_THAT(both.body, HasSubstr("href=\"vpnapp://auth/app?code=code-3\""));
  EXPECT_THAT(both.body,
              HasSubstr("href=\"http://127.0.0.1:4711/apple?code=code-3&amp;state=st8\""));

  service_->website_sign_in().use_browser_sign_ins(nullptr);
  EXPECT_EQ(website("POST", "/api/auth/oauth/apple", click).status, 503);
}

TEST_F(WebsiteSignInTest, SignInFormEndsInATokenLinkCarryingTheAppsState) {
  service_->seed_user({.email = "web@quorvel.test", .password = "correct horse"});
  const std::string device =
      "source=desktop&deviceName=Desk&osInfo=Linux&hardwareId=h1&"
      "deviceFingerprint=fp-1&appVersion=2.0.4&lang=en";
  const auto form = website("GET", "/signin?" + device + "&state=%22%3E%3Cscript%3E");
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("value=\"&quot;&gt;&lt;script&gt;\""));
  EXPECT_THAT(form.body, Not(HasSubstr("\"><script>")));

  const auto wrong =
      website("POST", "/signin", device + "&state=s1&email=web%40quorvel.test&password=nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(wrong.body, Not(HasSubstr("vpnapp:")));

  const auto done = website("POST", "/signin",
                            device + "&state=s1&email=web%40quorvel.test&password=correct+horse");
  ASSERT_EQ(done.status, 200) << done.body;
  const auto start = done.body.find("vpnapp://auth/done?token=");
  ASSERT_NE(start, std::string::npos) << done.body;
  const std::string href = done.body.substr(start, done.body.find('"', start) - start);
  EXPECT_THAT(href, ::testing::EndsWith("&amp;state=s1"));
  const std::string token = href.substr(25, href.find("&amp;") - 25);
  EXPECT_EQ(send_https(request("GET", "/api/user/profile-data", "", token)).status, 200);

  EXPECT_EQ(website("POST", "/signup", device + "&email=web%40quorvel.test&password=x").status,
            409);
  EXPECT_THAT(
      website("POST", "/signup", device + "&email=new%40quorvel.test&fullName=N&password=pw").body,
      HasSubstr("vpnapp://auth/done?token="));
  EXPECT_EQ(website("POST", "/signin", "email=web%40quorvel.test&password=correct+horse").status,
            400);
}

TEST_F(WebsiteSignInTest, QrPhonePageApprovesOrDeniesItsCode) {
  EXPECT_THAT(website("GET", "/qr/qr-Code_1").body, HasSubstr("action=\"/qr/qr-Code_1/approve\""));
  EXPECT_EQ(website("POST", "/qr/qr-Code_1/approve").status, 200);
  EXPECT_EQ(sign_ins_->qr_state("qr-Code_1"), "approved");
  EXPECT_EQ(website("POST", "/qr/qr-Code_1/deny").status, 404);
  EXPECT_EQ(website("POST", "/qr/unknown/approve").status, 404);
  EXPECT_EQ(website("GET", "/qr/a%3Cb").status, 404);
  EXPECT_EQ(website("GET", "/qr/qr-Code_1/approve").status, 405);
}

}  // namespace
}  // namespace qv::local_service
