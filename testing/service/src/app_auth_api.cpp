/*
 * Answers the browser code exchange: a POST whose JSON body carries a code and its verifier is
 * checked, the code is redeemed for an e-mail address, and the account side signs that address in.
 * Refusals at each step become answers that name the error.
 */
#include "app_auth_api.hpp"

#include "auth_answers.hpp"

namespace qv::testing {
namespace {

// A missing member and one that is not a string both give nullopt, so callers refuse them alike.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

ApiAnswer code_refusal(BrowserCodeRefusal refusal) {
  switch (refusal) {
    case BrowserCodeRefusal::Used:
      return refusal_answer(400, "CODE_USED", "This sign-in link was already used.",
                            {.field = "code"});
    case BrowserCodeRefusal::Expired:
      return refusal_answer(400, "CODE_EXPIRED", "This sign-in has expired. Please try again.",
                            {.field = "code"});
    // An unknown code and a wrong verifier get the same answer, so the caller cannot tell which it
    // was.
    case BrowserCodeRefusal::Unknown:
    case BrowserCodeRefusal::WrongVerifier:
      break;
  }
  return refusal_answer(400, "INVALID_CODE", "This sign-in code is not valid.", {.field = "code"});
}

}  // namespace

std::optional<ApiAnswer> AppAuthApi::answer(const ApiCall& call) {
  if (call.path != "/api/app/auth/browser/exchange") return std::nullopt;
  if (call.method != "POST") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use POST.");
  // Parsing without exceptions turns malformed JSON into a discarded value, which is_object() then
  // refuses.
  const auto body = AccountApi::Body::parse(call.body, nullptr, false);
  if (!body.is_object()) {
    return refusal_answer(422, "INVALID_REQUEST", "The request body is not a JSON object.");
  }
  return browser_exchange(body);
}

ApiAnswer AppAuthApi::browser_exchange(const AccountApi::Body& body) {
  const auto code = text_member(body, "code");
  if (!code) return invalid_field_answer("code");
  const auto verifier = text_member(body, "verifier");
  if (!verifier) return invalid_field_answer("verifier");
  if (!body.contains("deviceInfo")) return invalid_field_answer("deviceInfo");
  // Redeemed only after the field checks, so an incomplete request never reaches the code store.
  auto email = codes_.redeem(*code, *verifier);
  if (!email) return code_refusal(email.error());
  return accounts_.sign_in_proven(*email, body);
}

}  // namespace qv::testing
