/*
 * Answers the POST calls that turn an Apple or Google token into an account sign-in. answer()
 * routes on the end of the path: nonce() stores a random value, and apple() and google() compare
 * the token's claims before take_nonce() uses that value up. Both then pass the email to the
 * account API's sign_in_proven, while complete() rewrites its call as a sign-up call for the same
 * API. A client must therefore fetch a nonce first; the nonce map is guarded by mutex_.
 */
#include "social_auth_api.hpp"

#include <nlohmann/json.hpp>

#include "../core/digest_text.hpp"
#include "../core/json_member.hpp"
#include "../core/random_text.hpp"
#include "auth_answers.hpp"
#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

// The claims of "header.payload.signature"; null when they cannot be read.
nlohmann::json unverified_claims(const std::string& token) {
  const auto first = token.find('.');
  // The npos of a failed first search is carried over, since npos + 1 would wrap to 0 and search
  // from the start.
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return nullptr;
  auto payload =
      base::base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return nullptr;
  // With exceptions turned off, bad JSON gives a discarded value; that is no object, so it ends as
  // null too.
  auto claims = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  return claims.is_object() ? claims : nlohmann::json(nullptr);
}

ApiAnswer apple_token_refused() {
  return refusal_answer(401, "APPLE_TOKEN_INVALID", "Apple sign-in didn't work. Please try again.");
}

ApiAnswer google_token_refused() {
  return refusal_answer(401, "GOOGLE_TOKEN_INVALID",
                        "Google sign-in didn't work. Please try again.");
}

}  // namespace

std::optional<ApiAnswer> SocialAuthApi::answer(const ApiCall& call) {
  static constexpr std::string_view kPrefix = "/api/app/auth/";
  if (!call.path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = std::string_view(call.path).substr(kPrefix.size());
  // An unknown name gives nullopt, not 405, so this test has to come before the one on the method.
  if (name != "nonce" && name != "apple" && name != "google" && name != "social/complete") {
    return std::nullopt;
  }
  if (call.method != "POST") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use POST.");
  const auto body = AccountApi::Body::parse(call.body, nullptr, false);
  if (!body.is_object()) {
    return refusal_answer(422, "INVALID_REQUEST", "The request body is not a JSON object.");
  }
  if (name == "nonce") return nonce();
  if (name == "apple") return apple(body);
  if (name == "google") return google(body);
  return complete(call, body);
}

ApiAnswer SocialAuthApi::nonce() {
  std::string issued = random_hex(16);
  std::lock_guard lock(mutex_);
  nonces_.emplace(issued, AccountClock::now());
  nlohmann::ordered_json answer;
  answer["nonce"] = std::move(issued);
  return json_answer(200, answer);
}

bool SocialAuthApi::take_nonce(const std::string& nonce) {
  std::lock_guard lock(mutex_);
  const auto found = nonces_.find(nonce);
  if (found == nonces_.end()) return false;
  // A nonce that is exactly 600 seconds old is already stale. It is erased either way, so a late
  // attempt cannot be repeated.
  const bool fresh = AccountClock::now() < found->second + kNonceLifetime;
  nonces_.erase(found);
  return fresh;
}

ApiAnswer SocialAuthApi::apple(const AccountApi::Body& body) {
  const auto* token = string_member(body, "identityToken");
  if (token == nullptr) return invalid_field_answer("identityToken");
  const auto* nonce = string_member(body, "nonce");
  if (nonce == nullptr) return invalid_field_answer("nonce");
  const auto claims = unverified_claims(*token);
  // The claim holds the hash while the map holds the plain nonce, so both forms are needed.
  // take_nonce() comes last because it has a side effect: a token refused for its claims leaves
  // the nonce usable.
  if (!claims.is_object() || claims.value("nonce", "") != sha256_hex(*nonce) ||
      !claims.value("email", nlohmann::json()).is_string() || !take_nonce(*nonce)) {
    return apple_token_refused();
  }
  return accounts_.sign_in_proven(claims["email"].get<std::string>(), body);
}

ApiAnswer SocialAuthApi::google(const AccountApi::Body& body) {
  const auto* token = string_member(body, "idToken");
  if (token == nullptr) return invalid_field_answer("idToken");
  const auto identity = website_.google_identity(*token);
  // Here the nonce comes from the identity, not from the request body, and it is used up only once
  // the audience matches.
  if (!identity || identity->audience != accounts_.google_client_id() ||
      !take_nonce(identity->nonce)) {
    return google_token_refused();
  }
  return accounts_.sign_in_proven(identity->email, body);
}

ApiAnswer SocialAuthApi::complete(const ApiCall& call, const AccountApi::Body& body) {
  if (string_member(body, "signupTicket") == nullptr) return invalid_field_answer("signupTicket");
  // The name and the terms finish the account as a sign-up without a password does.
  auto without_password = body;
  // This overwrites any password the caller sent.
  without_password["password"] = nullptr;
  ApiCall sign_up = call;
  sign_up.path = "/api/app/auth/signup/complete";
  sign_up.body = without_password.dump();
  auto answered = accounts_.answer(sign_up);
  return answered ? std::move(*answered) : detail_answer(404, "Not Found");
}

}  // namespace qv::local_service
