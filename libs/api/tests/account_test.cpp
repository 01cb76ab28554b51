/*
 * Tests how profile_answer turns a status and an optional JSON body into the body itself or an
 * error. Bodies go through parsed, which records bad JSON as a failure and carries on with null,
 * so a wrong literal is not dereferenced.
 */
#include "qv/api/account.hpp"

#include <gtest/gtest.h>

namespace qv::api::ios_account {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value::null();
}

TEST(ProfileAnswer, SuccessNeedsTheBooleanTrue) {
  const auto ok = parsed(R"({"success":true,"profile":{}})");
  EXPECT_EQ(profile_answer(200, &ok), ok);
  for (const char* body : {R"({"success":"true"})", R"({})", R"([true])"}) {
    const auto value = parsed(body);
    EXPECT_EQ(profile_answer(200, &value), unexpected(IosError::UnexpectedAnswer{})) << body;
  }
  // A success status without a body is still no usable answer.
  EXPECT_EQ(profile_answer(204, nullptr), unexpected(IosError::UnexpectedAnswer{}));
}

TEST(ProfileAnswer, RefusalsCarryStatusAndMessageOnly) {
  using Backend = IosError::Backend;
  // The first member stays empty in each row although three bodies hold a code, and a message
  // beside `error` is not picked up.
  const std::pair<const char*, Backend> cases[] = {
      {R"({"error":"gone","code":"C"})", {std::nullopt, "gone", 404}},
      {R"({"error":{"message":"m","code":"C"}})", {std::nullopt, "m", 404}},
      {R"({"error":{"code":"C"},"message":"outer"})", {std::nullopt, std::nullopt, 404}},
      {R"({"message":"outer"})", {std::nullopt, std::nullopt, 404}},
  };
  for (const auto& [body, expected] : cases) {
    const auto value = parsed(body);
    EXPECT_EQ(profile_answer(404, &value), unexpected(IosError{expected})) << body;
  }
  // Without a body, the text is built from the status.
  EXPECT_EQ(profile_answer(500, nullptr).error().text(), "HTTP 500: request failed");
}

}  // namespace
}  // namespace qv::api::ios_account
