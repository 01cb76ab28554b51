/*
 * Checks how failed HTTP answers become ApiError values and texts. http::success lets a response
 * through or turns its status and body into an error; the message comes from the JSON body where
 * possible and otherwise from the raw bytes, shortened and made valid UTF-8. error_message is also
 * tested directly for the handling of broken bytes.
 */
#include "qv/api/error_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qv/api/error.hpp"
#include "qv/api/http.hpp"

namespace qv::api {
namespace {

TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError::http(404, "no such location").text(), "HTTP 404: no such location");
  EXPECT_EQ(ApiError::request_failed("Timeout was reached").text(),
            "request failed: Timeout was reached");
  EXPECT_EQ(ApiError::unexpected_answer("invalid API v2 connect response").text(),
            "unexpected answer: invalid API v2 connect response");
  // Formatting through fmt gives the same text as `text()`, and an empty message leaves the colon
  // and blank in place.
  EXPECT_EQ(fmt::format("{}", ApiError::http(503, "")), "HTTP 503: ");
  EXPECT_EQ(ApiError::http(429, "x").http_status(), 429);
  // Only the HTTP kind carries a status; a request that failed on the way has none to report.
  EXPECT_EQ(ApiError::request_failed("x").http_status(), std::nullopt);
}

TEST(Success, PassesOnly200To299) {
  struct Case {
    std::uint16_t status;
    bool passes;
  };
  // The cases sit on both sides of each border: 199 and 200, 299 and 300.
  for (const Case c : {Case{199, false}, Case{200, true}, Case{204, true}, Case{299, true},
                       Case{300, false}, Case{404, false}}) {
    auto answer = http::success(http::Response{c.status, std::string("body")});
    EXPECT_EQ(answer.has_value(), c.passes) << c.status;
    if (answer) {
      EXPECT_EQ(*answer->body, "body");
    }
  }
}

TEST(Success, ErrorMessageRules) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  // `detail` goes before `error`, and a null counts as absent. A string is quoted without its
  // quotation marks, other JSON values in compact form. With neither key usable, or a body that
  // does not parse, the whole body is the message. A repeated key that is not looked at, like
  // `other`, does no harm.
  const Case cases[] = {
      {503, R"({"detail":"d","error":"e"})", "HTTP 503: d"},
      {400, R"({"error":{"code":7,"why":"x y"}})", R"(HTTP 400: {"code":7,"why":"x y"})"},
      {500, R"({"detail":null,"error":null})", R"(HTTP 500: {"detail":null,"error":null})"},
      {502, "<html>Bad gateway</html>", "HTTP 502: <html>Bad gateway</html>"},
      {401, R"({"detail":null,"error":"expired"})", "HTTP 401: expired"},
      {429, R"({"detail":5})", "HTTP 429: 5"},
      {409, R"({"detail":[true,"a",null]})", R"(HTTP 409: [true,"a",null])"},
      {403, R"({"other":"x"})", R"(HTTP 403: {"other":"x"})"},
      {400, R"({"other":1,"other":2,"error":"kept"})", "HTTP 400: kept"},
      // A repeated "detail" does not parse: the whole body.
      {401, R"({"detail":"a","detail":"b"})", R"(HTTP 401: {"detail":"a","detail":"b"})"},
      {403, "[1,2]", "HTTP 403: [1,2]"},
      {404, "", "HTTP 404: "},
      {500, "\xFF ok \xE2\x82", "HTTP 500: \xEF\xBF\xBD ok \xEF\xBF\xBD"},
      {418, R"({"detail":"\u00e9\n"})", "HTTP 418: \xC3\xA9\n"},
      // Only a short prefix of a long message is quoted, from a raw body or from JSON.
      {500, std::string(64 * 1024, 'x'),
       "HTTP 500: " + std::string(512, 'x') + "\u2026 [65024 bytes cut]"},
      {400, R"({"detail":")" + std::string(600, 'd') + R"("})",
       "HTTP 400: " + std::string(512, 'd') + "\u2026 [88 bytes cut]"},
  };
  for (const auto& c : cases) {
    auto answer = http::success(http::Response{c.status, c.body});
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().text(), c.text) << c.body;
    EXPECT_EQ(answer.error().http_status(), c.status);
  }
}

// The status is known even when reading the body failed, so it is kept, and the read error's own
// text is dropped.
TEST(Success, UnreadableBodyIsTheEmptyMessage) {
  auto answer = http::success(
      http::Response{503, unexpected(ApiError::request_failed("Transferred a partial file"))});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "HTTP 503: ");
}

TEST(ErrorMessage, InvalidUtf8IsReplacedPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for the longest run that could still begin a valid character. F0 9F 98
  // is such a run and gives one; in E0 80 80 the second byte already rules that out, so each of
  // the three bytes gives its own.
  const Case cases[] = {
      {"a\x80z", "a" + r + "z"},
      {"\xC0\xAF", r + r},          // overlong lead is invalid on its own
      {"\xE0\x80\x80", r + r + r},  // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},  // surrogates
      {"\xF0\x9F\x98", r},          // a truncated 4-byte sequence is one subpart
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.bytes), c.text);
}

}  // namespace
}  // namespace qv::api
