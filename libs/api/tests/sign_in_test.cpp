/*
 * Checks, without a server, how the answers of the sign-in service become values and errors. JSON
 * bodies are read into users and sessions, and refusals are sorted into the kinds of IosError by
 * their code and message. That sorting is tested on its own and again through the two gates,
 * check_status for the HTTP status and check_success for the success flag inside a body. Several
 * tables rest on one distinction: a value that is absent, one that is null, one of the wrong type
 * and an empty string are not treated alike.
 */
#include "qv/api/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qv/api/error.hpp"
#include "qv/api/sign_in_values.hpp"

namespace qv::api::ios_auth {
namespace {

// A body that does not parse is reported and replaced by null, so the function can still return a
// value and the test goes on.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value::null();
}

TEST(IosError, Texts) {
  // A Backend error shows its message, then its code if there is no message, and "request failed"
  // if it has neither.
  const std::pair<IosError, std::string> cases[] = {
      {IosError::InvalidCredentials{}, "invalid email or password"},
      {IosError::AccountExists{}, "an account with this email already exists"},
      {IosError::DetailsRefused{}, "the details were refused"},
      {IosError::EmailNotVerified{}, "the email is not verified"},
      {IosError::InvalidCode{}, "invalid or expired code"},
      {IosError::TooManyAttempts{}, "too many attempts"},
      {IosError::SessionRejected{}, "the session is no longer accepted"},
      {IosError::Backend{"C", "m", 403}, "HTTP 403: m"},
      {IosError::Backend{"C", std::nullopt, 403}, "HTTP 403: C"},
      {IosError::Backend{std::nullopt, std::nullopt, 500}, "HTTP 500: request failed"},
      {IosError::UnexpectedAnswer{}, "unexpected answer from the server"},
      {IosError::RequestFailed{"timed out"}, "request failed: timed out"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

TEST(IosError, FromApiError) {
  EXPECT_EQ(IosError::from_api(ApiError::http(503, "down")),
            (IosError::Backend{std::nullopt, "down", 503}));
  // An empty message is still a message, so nothing follows the colon; the "request failed" text
  // is for an absent one.
  EXPECT_EQ(IosError::from_api(ApiError::http(503, "")).text(), "HTTP 503: ");
  EXPECT_EQ(IosError::from_api(ApiError::request_failed("timed out")),
            IosError::RequestFailed{"timed out"});
  // An unexpected answer from the API layer becomes a failed request here, keeping its text but
  // not its kind.
  EXPECT_EQ(IosError::from_api(ApiError::unexpected_answer("bad")), IosError::RequestFailed{"bad"});
}

TEST(Values, AbsentUnlessOfTheKind) {
  // The key s appears twice with different values, and the later one is read.
  const auto body = parsed(R"({"s":"","b":false,"n":1,"z":null,"s":"last"})");
  EXPECT_EQ(text(body, "s"), "last");
  // An empty string counts as present; non_empty below is the step that turns it into nullopt.
  EXPECT_EQ(text(parsed(R"({"s":""})"), "s"), "");
  EXPECT_EQ(text(body, "n"), std::nullopt);
  EXPECT_EQ(text(body, "missing"), std::nullopt);
  // A body that is not an object gives nullopt, even when it is an array containing the name.
  EXPECT_EQ(text(parsed(R"(["s"])"), "s"), std::nullopt);
  EXPECT_EQ(flag(body, "b"), false);
  EXPECT_EQ(flag(body, "z"), std::nullopt);
  EXPECT_EQ(non_empty(""), std::nullopt);
  EXPECT_EQ(non_empty(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty("x"), "x");
}

TEST(ParseUser, KeyPairs) {
  struct Case {
    const char* body;
    bool snake;
    User expected;
  };
  // The flag says which spelling is tried first, and the other is used only if that one is absent
  // or null. A value of the wrong type is not passed over: full_name 5 with snake set gives no
  // name, although fullName holds "A". Ids and emails of the wrong type are likewise left empty.
  const Case cases[] = {
      {R"({"id":"u1","email":"a@b.c","fullName":"A","emailVerified":true})",
       false,
       {"u1", "a@b.c", "A", true}},
      {R"({"full_name":null,"fullName":"A"})", true, {{}, {}, "A", {}}},
      {R"({"full_name":5,"fullName":"A"})", true, {}},
      {R"({"full_name":"S","fullName":"C"})", true, {{}, {}, "S", {}}},
      {R"({"full_name":"S","fullName":"C"})", false, {{}, {}, "C", {}}},
      {R"({"email_verified":false,"emailVerified":"yes"})", false, {}},
      {R"({"emailVerified":null,"email_verified":false})", false, {{}, {}, {}, false}},
      {R"({"email_verified":"yes","emailVerified":true})", true, {}},
      {R"({"id":7,"email":null})", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user(parsed(c.body), c.snake), c.expected) << c.body;
}

TEST(ParseSession, NeedsATokenAndAUserObject) {
  auto session = parse_session(parsed(R"({"token":"t0k","user":{"id":"u"}})"), false);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, "t0k");
  EXPECT_EQ(session->user.id, "u");
  // The formatted session hides the token, so that a session printed to a log does not reveal it.
  // Absent user fields print as none.
  EXPECT_EQ(fmt::format("{}", *session),
            R"(Session { token: <redacted>, user: User { id: "u", email: none, )"
            R"(full_name: none, email_verified: none } })");

  // In turn: a token that is not a string, a user that is not an object, no user at all, and a
  // body that is not an object. An object with no members would do as a user, since its fields are
  // optional.
  for (const char* body :
       {R"({"token":1,"user":{}})", R"({"token":"t","user":[]})", R"({"token":"t"})", R"("t")"}) {
    EXPECT_EQ(parse_session(parsed(body), false), unexpected(IosError::UnexpectedAnswer{})) << body;
  }
}

TEST(BackendError, CodeAndMessageSources) {
  // A string under error serves as code and message alike, until a top-level string replaces
  // either. An object under error comes before the top level, field by field: its numeric code 5
  // is skipped and "C" is taken instead. A number under error adds nothing.
  const std::pair<const char*, BackendError> cases[] = {
      {R"({"error":"E"})", {"E", "E"}},
      {R"({"error":"E","code":"C","message":"M"})", {"C", "M"}},
      {R"({"error":"E","code":1})", {"E", "E"}},
      {R"({"error":{"code":"OC","message":"OM"},"code":"C","message":"M"})", {"OC", "OM"}},
      {R"({"error":{"code":5},"code":"C","message":"M"})", {"C", "M"}},
      {R"({"error":{},"message":"M"})", {std::nullopt, "M"}},
      {R"({"error":7,"code":"C"})", {"C", std::nullopt}},
      {R"({})", {}},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(backend_error(parsed(body)), expected) << body;
  }
}

TEST(Refusal, ClassifiesByCodeThenMessage) {
  // Codes are compared trimmed and without regard to case. A code that is not known, such as NOPE,
  // leaves the decision to the message, which is trimmed but must otherwise be a known text. When
  // neither is known the error keeps both as received, spaces included, and a code without a
  // message fills in as the message too.
  const std::pair<const char*, IosError> cases[] = {
      {R"({"code":"  account_exists \n","message":"x"})", IosError::AccountExists{}},
      {R"({"error":{"code":"Email_Already_Exists"}})", IosError::AccountExists{}},
      {R"({"error":"rate_limited"})", IosError::TooManyAttempts{}},
      {R"({"code":"INVALID_TOKEN"})", IosError::InvalidCode{}},
      {R"({"code":"VALIDATION_ERROR"})", IosError::DetailsRefused{}},
      {R"({"code":"EMAIL_NOT_VERIFIED"})", IosError::EmailNotVerified{}},
      {R"({"code":"NOPE","message":"Please verify your email before signing in"})",
       IosError::EmailNotVerified{}},
      {R"({"message":" An account with this email already exists. "})", IosError::AccountExists{}},
      {R"({"message":"Email already registered"})", IosError::AccountExists{}},
      {R"({"error":"Invalid or expired token"})", IosError::InvalidCode{}},
      // The message without its full stop is not the known one; texts stay as received.
      {R"({"code":" odd ","message":"An account with this email already exists"})",
       IosError::Backend{" odd ", "An account with this email already exists", 403}},
      {R"({"code":"ODD"})", IosError::Backend{"ODD", "ODD", 403}},
      {R"({})", IosError::Backend{std::nullopt, std::nullopt, 403}},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(refusal(403, parsed(body)), expected) << body;
  }
  EXPECT_EQ(refusal(403, parsed(R"({"code":"X","message":"m"})")).text(), "HTTP 403: m");
}

TEST(CheckStatus, FlagsAndRefusals) {
  const auto body = parsed(R"({"code":"EMAIL_NOT_VERIFIED"})");
  const ReaderFlags none{};
  // The flags let a caller give 429 and 401 a fixed meaning, whatever the body says.
  const ReaderFlags both{.rate_limit = true, .unauthorized = true};
  struct Case {
    std::uint16_t status;
    const json::Value* body;
    ReaderFlags flags;
    Result<void, IosError> expected;
  };
  // Statuses below 400 pass, even 399 without a body. With both flags set, 429 and 401 ignore the
  // code in the body; with none they are classified by it, as 400 is either way. A null body
  // stands for no JSON at all and leaves a Backend error with just the status.
  const Case cases[] = {
      {200, &body, both, {}},
      {399, nullptr, none, {}},
      {429, &body, both, unexpected(IosError::TooManyAttempts{})},
      {429, &body, none, unexpected(IosError::EmailNotVerified{})},
      {401, &body, both, unexpected(IosError::InvalidCredentials{})},
      {401, &body, none, unexpected(IosError::EmailNotVerified{})},
      {400, &body, both, unexpected(IosError::EmailNotVerified{})},
      {500, nullptr, both, unexpected(IosError::Backend{std::nullopt, std::nullopt, 500})},
  };
  for (const auto& c : cases) EXPECT_EQ(check_status(c.status, c.body, c.flags), c.expected);
  EXPECT_EQ(check_status(502, nullptr, none).error().text(), "HTTP 502: request failed");
}

TEST(CheckSuccess, OnlyTheBooleanTrue) {
  const auto ok = parsed(R"({"success":true,"data":1})");
  // The whole body comes back, not its data member, so callers still pick out what they need.
  EXPECT_EQ(check_success(&ok), ok);
  EXPECT_EQ(check_success(nullptr), unexpected(IosError::UnexpectedAnswer{}));

  const auto quoted = parsed(R"({"success":"true","message":"m"})");
  // The string "true" is not the boolean, so this is a refusal. Its status is 0 because
  // check_success is given no HTTP status.
  EXPECT_EQ(check_success(&quoted), unexpected(IosError::Backend{std::nullopt, "m", 0}));
  const auto refused = parsed(R"({"success":false,"code":"INVALID_TOKEN"})");
  // A refused body goes through the same classification as an HTTP refusal, so its known code
  // gives the specific error.
  EXPECT_EQ(check_success(&refused), unexpected(IosError::InvalidCode{}));
}

}  // namespace
}  // namespace qv::api::ios_auth
