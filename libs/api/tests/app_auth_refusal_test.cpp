/*
 * Tests how an error body becomes a Refusal and how strictly its details are read. from_body is
 * run over a table of statuses and bodies and has to yield a Refusal for each, even for HTML or an
 * empty body. The second test reads ErrorFields straight from text, where a repeated key is an
 * error instead of counting with its last value.
 */
#include "qv/api/app_auth_refusal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::api::app_auth {
namespace {

// Leaves the optional details at their defaults, so comparing whole objects also shows that a row
// gained no detail it should not have.
Refusal refusal(std::uint16_t status, std::string code, std::string message) {
  Refusal r;
  r.status = status;
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

TEST(Refusal, FromBody) {
  // The expected result of the row that fills every detail; its body also holds an unknown member,
  // which must be ignored.
  Refusal full = refusal(422, "INVALID", "m");
  full.retry_after_seconds = 30;
  full.attempts_left = 2;
  full.field = "email";
  full.reason = "r";
  full.owner_email = "o@example.com";

  struct Case {
    std::uint16_t status;
    std::string body;
    Refusal expected;
  };
  // Where a body gives no code, the status decides: 401 gives UNAUTHORIZED, 429 gives
  // RATE_LIMITED, and the others here give FAILED. A missing message becomes "HTTP" and the
  // status.
  const Case cases[] = {
      {429, R"({"error":"slow down"})", refusal(429, "RATE_LIMITED", "slow down")},
      {500, "<html>oops</html>", refusal(500, "FAILED", "HTTP 500")},
      {503, "", refusal(503, "FAILED", "HTTP 503")},
      // A value of the wrong type drops every detail, code and message included.
      {401, R"({"error":{"code":"X","message":"m","attemptsLeft":"3"}})",
       refusal(401, "UNAUTHORIZED", "HTTP 401")},
      {401, R"({"error":{"retryAfterSeconds":-1}})", refusal(401, "UNAUTHORIZED", "HTTP 401")},
      {400, R"({"error":{"message":"bad input"}})", refusal(400, "FAILED", "bad input")},
      {422,
       R"({"error":{"code":"INVALID","message":"m","retryAfterSeconds":30,"attemptsLeft":2,
           "field":"email","reason":"r","ownerEmail":"o@example.com","extra":[1]}})",
       full},
      // Null details are absent.
      {401, R"({"error":{"code":null,"message":null}})", refusal(401, "UNAUTHORIZED", "HTTP 401")},
      // A repeated key counts with its last value, in the body and in the details.
      {400, R"({"error":"first","error":{"code":"C"}})", refusal(400, "C", "HTTP 400")},
      {400, R"({"error":{"code":"A","code":"B"}})", refusal(400, "B", "HTTP 400")},
      {400, R"({"error":[1],"message":"ignored"})", refusal(400, "FAILED", "HTTP 400")},
      {200, R"([{"error":"nested"}])", refusal(200, "FAILED", "HTTP 200")},
      // Not UTF-8, so not JSON.
      {429, "{\"error\":\"\xff\"}", refusal(429, "RATE_LIMITED", "HTTP 429")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal::from_body(c.status, c.body), c.expected) << c.body;
  }
}

TEST(ErrorFields, ReadFromTextRefusesARepeatedKey) {
  // The unknown member x must not make the read fail.
  auto fields = json::from_text<ErrorFields>(R"({"code":"A","attemptsLeft":1,"x":{}})");
  ASSERT_TRUE(fields) << fields.error().text();
  EXPECT_EQ(fields->code, "A");
  EXPECT_EQ(fields->attempts_left, 1u);

  auto twice = json::from_text<ErrorFields>(R"({"code":"A","code":"B"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `code`");

  // This is 2^32, one more than 32 unsigned bits can hold; it must be refused, not wrapped round
  // to 0.
  EXPECT_FALSE(json::from_text<ErrorFields>(R"({"attemptsLeft":4294967296})"));
}

}  // namespace
}  // namespace qv::api::app_auth
