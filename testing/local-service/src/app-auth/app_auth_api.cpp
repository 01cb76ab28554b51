/*
 * Runs the QR sign-in and the browser code exchange. A QR entry starts pending, is settled once by
 * approve_qr or deny_qr, and on approval the next poll turns it into a browser code bound to the
 * challenge given at the start. The app then trades that code and its verifier in the exchange,
 * the same path a browser sign-in takes. The QR entries and the clock offset share one mutex,
 * while the browser codes keep their own lock and clock.
 */
#include "app_auth_api.hpp"

#include <algorithm>
#include <cctype>

#include "../core/random_text.hpp"
#include "auth_answers.hpp"

namespace qv::local_service {
namespace {

std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An unknown code and a wrong verifier get the same answer, so the caller cannot tell from it
// whether the code exists.
ApiAnswer code_refusal(BrowserCodeRefusal refusal) {
  switch (refusal) {
    case BrowserCodeRefusal::Used:
      return refusal_answer(400, "CODE_USED", "This sign-in link was already used.",
                            {.field = "code"});
    case BrowserCodeRefusal::Expired:
      return refusal_answer(400, "CODE_EXPIRED", "This sign-in has expired. Please try again.",
                            {.field = "code"});
    case BrowserCodeRefusal::Unknown:
    case BrowserCodeRefusal::WrongVerifier:
      break;
  }
  return refusal_answer(400, "INVALID_CODE", "This sign-in code is not valid.", {.field = "code"});
}

}  // namespace

std::optional<ApiAnswer> AppAuthApi::answer(const ApiCall& call) {
  using Handler = ApiAnswer (AppAuthApi::*)(const AccountApi::Body&);
  // Each handler receives a body already known to be a JSON object. A new POST endpoint needs only
  // an entry here and a method of this signature.
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"/api/app/auth/browser/exchange", &AppAuthApi::browser_exchange},
      {"/api/app/auth/qr/start", &AppAuthApi::qr_start},
      {"/api/app/auth/qr/poll", &AppAuthApi::qr_poll},
  };
  const auto handler = kHandlers.find(call.path);
  if (handler == kHandlers.end()) return std::nullopt;
  if (call.method != "POST") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use POST.");
  const auto body = AccountApi::Body::parse(call.body, nullptr, false);
  if (!body.is_object()) {
    return refusal_answer(422, "INVALID_REQUEST", "The request body is not a JSON object.");
  }
  return (this->*(handler->second))(body);
}

bool AppAuthApi::approve_qr(const std::string& user_code, const std::string& email) {
  std::lock_guard lock(mutex_);
  const auto found = qr_codes_.find(user_code);
  // Only a pending code can be settled, so a second answer from the phone returns false and cannot
  // turn a denial into an approval.
  if (found == qr_codes_.end() || found->second.state != QrCode::State::Pending) return false;
  found->second.state = QrCode::State::Approved;
  found->second.email = email;
  return true;
}

bool AppAuthApi::deny_qr(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  const auto found = qr_codes_.find(user_code);
  if (found == qr_codes_.end() || found->second.state != QrCode::State::Pending) return false;
  found->second.state = QrCode::State::Denied;
  return true;
}

// Moves only the QR codes' clock. The browser codes have an advance_clock of their own, which must
// be called separately to age them too.
void AppAuthApi::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  offset_ += by;
}

ApiAnswer AppAuthApi::qr_start(const AccountApi::Body& body) {
  auto challenge = text_member(body, "challenge");
  if (!challenge || challenge->empty()) return invalid_field_answer("challenge");
  std::string user_code = random_hex(4);
  // The cast to unsigned char is needed because toupper is undefined for negative values. Lookups
  // are exact, so approve_qr and deny_qr must be given the upper-case form.
  for (auto& c : user_code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  QrCode code{std::move(*challenge), random_hex(16), QrCode::State::Pending, {}, {},
              AccountClock::now()};
  nlohmann::ordered_json answer;
  answer["userCode"] = user_code;
  answer["pollToken"] = code.poll_token;
  answer["url"] = website_() + "/qr/" + user_code;
  answer["expiresIn"] = kQrLifetime.count();
  answer["interval"] = kQrInterval;
  std::lock_guard lock(mutex_);
  // The offset is added here and not where the entry is built, because advance_clock changes it
  // under the mutex, which is taken only now.
  code.issued += offset_;
  qr_codes_.insert_or_assign(std::move(user_code), std::move(code));
  return json_answer(200, answer);
}

ApiAnswer AppAuthApi::qr_poll(const AccountApi::Body& body) {
  const auto token = text_member(body, "pollToken");
  if (!token) return invalid_field_answer("pollToken");
  std::lock_guard lock(mutex_);
  // Entries are keyed by user code, so finding one by poll token means walking the whole map.
  const auto found = std::ranges::find_if(
      qr_codes_, [&](const auto& entry) { return entry.second.poll_token == *token; });
  if (found == qr_codes_.end()) {
    return refusal_answer(404, "INVALID_TOKEN", "This sign-in code is not known.",
                          {.field = "pollToken"});
  }
  QrCode& code = found->second;
  nlohmann::ordered_json answer;
  // Only a pending code expires. With the 300 second lifetime, a poll at 299 seconds reads
  // "pending" and one at 300 reads "expired", but a code approved at 200 still answers "approved"
  // at 400.
  if (AccountClock::now() + offset_ >= code.issued + kQrLifetime &&
      code.state == QrCode::State::Pending) {
    answer["status"] = "expired";
  } else if (code.state == QrCode::State::Denied) {
    answer["status"] = "denied";
  } else if (code.state == QrCode::State::Approved) {
    // The browser code is issued once and kept, so a poll repeated after a lost reply returns the
    // same code. Its own lifetime starts at this first poll, not at the approval.
    if (code.browser_code.empty()) {
      code.browser_code = codes_.issue_browser_code(code.challenge, code.email);
    }
    answer["status"] = "approved";
    answer["code"] = code.browser_code;
  } else {
    answer["status"] = "pending";
  }
  return json_answer(200, answer);
}

ApiAnswer AppAuthApi::browser_exchange(const AccountApi::Body& body) {
  const auto code = text_member(body, "code");
  if (!code) return invalid_field_answer("code");
  const auto verifier = text_member(body, "verifier");
  if (!verifier) return invalid_field_answer("verifier");
  // Checked before redeem, because a successful redeem uses the code up and a request without
  // device details would otherwise waste it.
  if (!body.contains("deviceInfo")) return invalid_field_answer("deviceInfo");
  auto email = codes_.redeem(*code, *verifier);
  if (!email) return code_refusal(email.error());
  return accounts_.sign_in_proven(*email, body);
}

}  // namespace qv::local_service
