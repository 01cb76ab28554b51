// The app-auth client against the local service's scripted answers: how each answer is judged,
// what goes over the wire, and the command bodies' answers.

#include <gtest/gtest.h>

#include <thread>

#include "account_fixture.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/in_app.hpp"
#include "qv/account/session.hpp"

namespace qv::account::testing {
namespace {

using namespace std::chrono_literals;
using qv::local_service::ScriptedAnswer;

// The sign-up step is a handy successful answer: it parses as an AuthStep but carries no token, so
// tests can script it without starting a session.
const std::string kNeedsProfile =
    R"({"step":"needs_profile","signupTicket":"s1","email":"new@example.com"})";

// Calls the client template directly with a minimal body, so the tests see how an answer is judged
// without a command's own body or follow-up work. With no token the bearer stays empty.
Result<AuthStep, AppError> post(AccountWorld& world, std::optional<std::string> token = {}) {
  std::optional<base::SecureString> bearer;
  if (token) bearer = base::SecureString(*token);
  return run(in_app::post_app_auth<AuthStep>(world.account(), "/api/app/auth/password",
                                             nlohmann::json{{"platform", "macos"}},
                                             std::move(bearer)));
}

// The JSON text of an error's window form, or of the answer's step tag.
std::string outcome(const Result<AuthStep, AppError>& result) {
  // The window form is dumped with its keys in alphabetical order, which is why the expected texts
  // start with "attemptsLeft" or "code" and end with "status".
  if (!result) return result.error().to_json().dump();
  return std::holds_alternative<AuthStep::NeedsProfile>(result->value) ? "needs_profile" : "other";
}

TEST(AppAuthAnswerTest, JudgesEveryKindOfAnswer) {
  AccountWorld world;
  struct Case {
    int status;
    std::string body;
    std::string outcome;
    bool session_refused;
  };
  // The rows pin down the rules at their edges. Only a boolean false in "success" refuses a 200;
  // the string "false" is ignored. An error may be a bare string or an object, and when it names
  // no code the status supplies one, such as RATE_LIMITED for 429. A session counts as refused on
  // 401 or on the exact code SESSION_REVOKED, not on its lower-case spelling. An empty or HTML
  // body on a successful status is read as null and fails as an unexpected answer.
  const Case cases[] = {
      {200,
       R"({"success":false,"error":{"code":"BAD_CODE","message":"Wrong code.","attemptsLeft":2}})",
       R"({"attemptsLeft":2,"code":"BAD_CODE","message":"Wrong code.","status":200})", false},
      {200, R"({"success":"false","step":"needs_profile","signupTicket":"s","email":"e"})",
       "needs_profile", false},
      {201, kNeedsProfile, "needs_profile", false},
      {401, "", R"({"code":"UNAUTHORIZED","message":"HTTP 401","status":401})", true},
      {429, R"({"error":"Too many requests."})",
       R"({"code":"RATE_LIMITED","message":"Too many requests.","status":429})", false},
      {429, R"({"error":{"code":"RATE_LIMITED","message":"Wait.","retryAfterSeconds":120}})",
       R"({"code":"RATE_LIMITED","message":"Wait.","retryAfterSeconds":120,"status":429})", false},
      {403, R"({"error":{"code":"SESSION_REVOKED","message":"Gone."}})",
       R"({"code":"SESSION_REVOKED","message":"Gone.","status":403})", true},
      {403, R"({"error":{"code":"session_revoked","message":"Gone."}})",
       R"({"code":"session_revoked","message":"Gone.","status":403})", false},
      {204, "",
       R"("unexpected answer: the website's answer: invalid type: null, expected internally tagged enum AuthStep")",
       false},
      {200, "<html>hello</html>",
       R"("unexpected answer: the website's answer: invalid type: null, expected internally tagged enum AuthStep")",
       false},
      {500, "<html>down</html>", R"({"code":"FAILED","message":"HTTP 500","status":500})", false},
      {200, R"({"step":"needs_profile","signupTicket":"s","signupTicket":"t","email":"e"})",
       R"("unexpected answer: the website's answer: duplicate field `signupTicket` at line 1 column 61")",
       false},
  };
  // One world serves all the rows, so each row has to script its answer before it posts. The
  // status and body in the messages tell which row failed.
  for (const auto& c : cases) {
    world.service().script("POST", "/api/app/auth/password",
                           ScriptedAnswer{.status = c.status, .body = c.body});
    auto result = post(world);
    EXPECT_EQ(outcome(result), c.outcome) << c.status << " " << c.body;
    // Only an error can be a refused session, so the session_refused value of rows that succeed is
    // not looked at.
    if (!result) {
      EXPECT_EQ(in_app::is_session_refused(result.error()), c.session_refused) << c.body;
    }
  }
}

TEST(AppAuthAnswerTest, ConfigurationIsJudgedTheSameWay) {
  AccountWorld world;
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // the error's window form, or "ok"
  };
  const std::string kNoConfig =
      R"("unexpected answer: the website's answer: invalid type: null, expected struct AppAuthConfig")";
  // Unlike a sign-in step, a configuration has no required field here, so "{}" is a success. The
  // columns in the parse errors count from 1 and point at the last character of the offending
  // value: the 5 stands at column 25, and the closing quote of the second "b" at column 54.
  const Case cases[] = {
      {200, "{}", "ok"},
      {200, R"({"success":false})", R"({"code":"FAILED","message":"HTTP 200","status":200})"},
      {200, R"({"success":"false"})", "ok"},
      {200, R"({"googleServerClientId":5})",
       R"("unexpected answer: the website's answer: invalid type: integer `5`, expected a string at line 1 column 25")"},
      {401, "", R"({"code":"UNAUTHORIZED","message":"HTTP 401","status":401})"},
      {429, R"({"error":"Too many requests."})",
       R"({"code":"RATE_LIMITED","message":"Too many requests.","status":429})"},
      {403, R"({"error":{"code":"SESSION_REVOKED","message":"Gone."}})",
       R"({"code":"SESSION_REVOKED","message":"Gone.","status":403})"},
      {403, R"({"error":{"code":"session_revoked","message":"Gone."}})",
       R"({"code":"session_revoked","message":"Gone.","status":403})"},
      {204, "", kNoConfig},
      {200, "<html>hello</html>", kNoConfig},
      {500, "<html>down</html>", R"({"code":"FAILED","message":"HTTP 500","status":500})"},
      {200, R"({"googleServerClientId":"a","googleServerClientId":"b"})",
       R"("unexpected answer: the website's answer: duplicate field `googleServerClientId` at line 1 column 54")"},
  };
  for (const auto& c : cases) {
    world.service().script("GET", "/api/app/auth/config",
                           ScriptedAnswer{.status = c.status, .body = c.body});
    auto config = run(in_app::fetch_app_auth_config(world.account()));
    EXPECT_EQ(config ? std::string("ok") : config.error().to_json().dump(), c.outcome) << c.body;
  }
  // The rows above show only that parsing succeeded; this answer checks that the values land in
  // the right fields.
  world.service().script(
      "GET", "/api/app/auth/config",
      ScriptedAnswer{.body = R"({"googleDesktop":{"clientId":"cid","clientSecret":"cs"}})"});
  auto config = run(in_app::fetch_app_auth_config(world.account()));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->google_desktop);
  EXPECT_EQ(config->google_desktop->client_id, "cid");
  EXPECT_EQ(config->google_desktop->client_secret, base::SecureString("cs"));

  const auto requests = world.service().requests();
  ASSERT_FALSE(requests.empty());
  // This refers into the local copy `requests`, whose last entry is the fetch just made.
  const auto& get = requests.back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/api/app/auth/config");
  EXPECT_TRUE(get.body.empty());
  // The fetch carries no body and no session, so neither a content type nor a bearer may appear.
  // Header names are looked up in lower case.
  for (const char* absent : {"content-type", "authorization", "x-qv-integrity"}) {
    EXPECT_FALSE(get.headers.contains(absent)) << absent;
  }
}

// The error of the sign-in post and of the configuration fetch, or none when either succeeded.
std::vector<AppError> both_failures(AccountWorld& world) {
  // A success adds nothing, so a size of 2 proves that both calls failed, with the post's error
  // first.
  std::vector<AppError> errors;
  auto posted = post(world);
  if (!posted) errors.push_back(posted.error());
  auto fetched = run(in_app::fetch_app_auth_config(world.account()));
  if (!fetched) errors.push_back(fetched.error());
  return errors;
}

TEST(AppAuthAnswerTest, TransportFailuresAreRequestFailures) {
  {
    AccountWorld::Options options;
    // Nothing listens on this port, so the connection itself fails and no HTTP status exists to
    // judge.
    options.base_url = "https://127.0.0.1:1";
    AccountWorld world(options);
    const auto refused = both_failures(world);
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& error : refused) {
      EXPECT_TRUE(error.is<AppError::Api>());
      // rfind with position 0 tests the start of the text only. What follows the prefix comes from
      // the transport and may differ between systems.
      EXPECT_EQ(error.text().rfind("request failed: ", 0), 0u) << error.text();
    }
  }
  {
    AccountWorld::Options options;
    // The two hanging requests run one after the other, so they end after about 2 seconds, where
    // the default limit of 20 seconds would take about 40.
    options.total_timeout = 1s;
    AccountWorld world(options);
    ScriptedAnswer hang;
    hang.hang = true;
    world.service().script("POST", "/api/app/auth/password", hang);
    world.service().script("GET", "/api/app/auth/config", hang);
    const auto hung = both_failures(world);
    ASSERT_EQ(hung.size(), 2u);
    for (const auto& error : hung) {
      EXPECT_EQ(error.text().rfind("request failed: ", 0), 0u) << error.text();
      // A timeout says nothing about the session. Were it taken for a refusal, a slow network
      // would sign the user out.
      EXPECT_FALSE(in_app::is_session_refused(error));
    }
  }
}

// ---- What goes over the wire ----

struct Sent {
  std::string path;
  std::string body;
  std::string authorization;
};

// Gives the latest request after the checks every command's post must pass, so it has to be called
// before the next post is made. With no request at all it returns empty fields, and the caller's
// comparison fails instead of back() reading an empty list.
Sent last_request(AccountWorld& world) {
  const auto requests = world.service().requests();
  if (requests.empty()) return {};
  const auto& r = requests.back();
  EXPECT_EQ(r.method, "POST");
  // A missing header becomes "" so that the comparison fails, where at() alone would throw.
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
            "application/json");
  EXPECT_FALSE(r.headers.contains("x-qv-integrity"));
  return {r.path, r.body, r.headers.count("authorization") ? r.headers.at("authorization") : ""};
}

TEST(AppAuthCommandTest, BodiesAndAnswersOfTheCodeFlow) {
  AccountWorld world;
  world.service().script(
      "POST", "/api/app/auth/email/start",
      ScriptedAnswer{.body = R"({"flowId":"f1","resendAfterSeconds":30,"email":"a@b.c","x":1})"});
  // The blanks and the line break around the address must be gone from the body sent.
  auto started = run(in_app::auth_email_start(world.account(), "  a@b.c\n", "de"));
  ASSERT_TRUE(started) << started.error().text();
  // The unknown "x" is dropped, and the answer keeps the order flowId, resendAfterSeconds, email.
  // The request bodies below are sorted by key instead.
  EXPECT_EQ(json::compact(*started), R"({"flowId":"f1","resendAfterSeconds":30,"email":"a@b.c"})");
  auto sent = last_request(world);
  EXPECT_EQ(sent.path, "/api/app/auth/email/start");
  EXPECT_EQ(sent.body, R"({"email":"a@b.c","lang":"de","platform":"macos"})");
  EXPECT_EQ(sent.authorization, "");

  world.service().script("POST", "/api/app/auth/email/resend",
                         ScriptedAnswer{.body = R"({"success":true})"});
  auto resent = run(in_app::auth_email_resend(world.account(), " f1 ", "en"));
  ASSERT_TRUE(resent);
  // Fields missing from the answer fall back to "" and 0, while the absent email is left out
  // altogether.
  EXPECT_EQ(json::compact(*resent), R"({"flowId":"","resendAfterSeconds":0})");
  // The flow id goes out exactly as given, blanks included, since only typed input such as the
  // address and the code is trimmed.
  EXPECT_EQ(last_request(world).body, R"({"flowId":" f1 ","lang":"en","platform":"macos"})");

  world.service().script("POST", "/api/app/auth/email/verify",
                         ScriptedAnswer{.body = kNeedsProfile});
  auto verified = run(in_app::auth_email_verify(world.host, world.account(), "f1", " 123456 "));
  ASSERT_TRUE(verified);
  // The window is given the ticket as "ticket", though the website calls it "signupTicket".
  EXPECT_EQ(json::compact(*verified),
            R"({"step":"needs_profile","ticket":"s1","email":"new@example.com"})");
  // The fingerprint is taken from the account because it is computed. The other device values
  // follow from FixedDeviceFacts: "studio", "C02XYZ" and 14.2.1. The raw string below needs the
  // delimiter x, since the text contains a parenthesis followed by a quote.
  const DeviceInfo device = world.account().device_info();
  EXPECT_EQ(
      last_request(world).body,
      R"({"code":"123456","deviceInfo":{"appVersion":"2.0.4","deviceFingerprint":")" +
          device.device_fingerprint +
          R"x(","deviceName":"Quorvel Desktop - macOS 14.2.1 (studio)","hardwareId":"mac_C02XYZ",)x"
          R"("osInfo":"macOS 14.2.1"},"flowId":"f1","platform":"macos"})");
  // A profile step starts no session, so the host has nothing to announce or check in.
  EXPECT_TRUE(world.host.calls().empty());
}

TEST(AppAuthCommandTest, PasswordAndSignUpBodies) {
  AccountWorld world;
  world.service().script("POST", "/api/app/auth/password", ScriptedAnswer{.body = kNeedsProfile});
  ASSERT_TRUE(run(in_app::auth_password(world.host, world.account(), " a@b.c ",
                                        base::SecureString(" pass word "))));
  const std::string body = last_request(world).body;
  EXPECT_EQ(body.rfind(R"({"deviceInfo":{)", 0), 0u);
  // Blanks belong to a password and must survive, while those around the address are trimmed. The
  // search text runs to the closing brace, so no further field can follow "platform".
  EXPECT_NE(body.find(R"("email":"a@b.c","password":" pass word ","platform":"macos"})"),
            std::string::npos)
      << body;

  // The sign-up is sent once without a password and once with one. Without it the field must still
  // be present, as null.
  for (auto password :
       {std::optional<base::SecureString>(), std::optional(base::SecureString("pw"))}) {
    world.service().script("POST", "/api/app/auth/signup/complete",
                           ScriptedAnswer{.body = kNeedsProfile});
    ASSERT_TRUE(
        run(in_app::auth_sign_up(world.host, world.account(), " t ", "  ", password, true)));
    // The name "  " is trimmed to "", while the ticket " t " is sent untouched.
    EXPECT_EQ(last_request(world).body,
              std::string(R"({"fullName":"","password":)") + (password ? R"("pw")" : "null") +
                  R"(,"platform":"macos","signupTicket":" t ","termsAccepted":true})");
  }
}

}  // namespace
}  // namespace qv::account::testing
