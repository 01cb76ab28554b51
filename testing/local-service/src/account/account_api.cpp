/*
 * Turns HTTP calls on the account paths into JSON answers, from a first sign-in step through to a
 * minted session token. Handlers check their fields first, then take the one mutex that guards the
 * account book, code flows, tickets and sessions. A proven address goes to conclude(), which
 * either signs the device in or issues a ticket for the step still open. The app sends that ticket
 * back to signup_complete() or remove_device(), and both end in conclude() again, so one sign-in
 * may pass through it several times. The mutex is not recursive, so code that already holds it
 * must not call a method that locks.
 */
#include "account_api.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "../app-auth/auth_answers.hpp"
#include "../core/random_text.hpp"
#include "../core/secret_compare.hpp"

namespace qv::local_service {
namespace {

constexpr std::string_view kPrefix = "/api/app/auth/";
// Thirty days, 2,592,000 seconds, counted from a token's expiry and not from its minting.
constexpr std::int64_t kRefreshGraceSeconds = 30LL * 24 * 60 * 60;
constexpr std::size_t kShortestPassword = 8;

// A missing key and a value of another type both give nullopt, while an empty string is returned
// as a value. Callers that need text in the field must test for emptiness themselves.
std::optional<std::string> text_of(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// "deviceInfo" of a sign-in body; its fingerprint is required.
std::optional<SigningDevice> signing_device(const nlohmann::json& body) {
  const auto info = body.find("deviceInfo");
  if (info == body.end() || !info->is_object()) return std::nullopt;
  auto fingerprint = text_of(*info, "deviceFingerprint");
  if (!fingerprint || fingerprint->empty()) return std::nullopt;
  // Name and system text are optional here and become "" when absent or not strings, so they never
  // block a sign-in.
  return SigningDevice{std::move(*fingerprint), text_of(*info, "deviceName").value_or(""),
                       text_of(*info, "osInfo").value_or("")};
}

// A rough shape check: exactly one '@' with something on both sides and no whitespace. "a@b"
// passes; "@b", "a@" and "a@b@c" do not. The unsigned char parameter matters because std::isspace
// is undefined for negative values.
bool is_address(const std::string& email) {
  const auto at = email.find('@');
  return at != std::string::npos && at != 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string::npos &&
         std::ranges::none_of(email, [](unsigned char c) { return std::isspace(c) != 0; });
}

// Wall-clock time, to compare with a token's `exp`. It does not include `offset_`, so
// advance_clock() has no effect on what is measured with it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ApiAnswer unknown_flow() {
  return refusal_answer(404, "FLOW_NOT_FOUND", "This sign-in code is no longer valid.",
                        {.field = "flowId"});
}

ApiAnswer invalid_ticket(const char* field) {
  return refusal_answer(400, "INVALID_TICKET", "This step has expired. Please start again.",
                        {.field = field});
}

}  // namespace

std::string bearer_of(const std::string& authorization) {
  static constexpr std::string_view kScheme = "bearer ";
  // This length test also keeps the loop below within the string. A header of just "Bearer " has 7
  // characters, the length of the scheme, and gives "".
  if (authorization.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return {};
  }
  return authorization.substr(kScheme.size());
}

// `flows_` keeps a reference to the settings it is given, so it must get the member and not the
// parameter, which is gone once the constructor returns. `settings_` is declared before `flows_`
// and is therefore ready by then.
AccountApi::AccountApi(AccountSettings settings)
    : settings_(settings),
      google_client_secret_(random_hex(16)),
      flows_(settings_),
      sessions_(settings_.token_lifetime) {}

// Paths outside the prefix go to desktop_answer(). Under the prefix an unknown name gives nullopt
// before the method is looked at, so a 405 is sent just for names that exist.
std::optional<ApiAnswer> AccountApi::answer(const ApiCall& call) {
  if (!call.path.starts_with(kPrefix)) return desktop_answer(call);
  const std::string name = call.path.substr(kPrefix.size());
  if (name == "config") {
    if (call.method != "GET") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use GET.");
    return config();
  }
  using Handler = ApiAnswer (AccountApi::*)(const Body&);
  // "refresh" is missing from this table because its handler takes the authorization header
  // instead of the body. A new endpoint that reads a JSON body needs no more than a row here.
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"email/start", &AccountApi::email_start},
      {"email/resend", &AccountApi::email_resend},
      {"email/verify", &AccountApi::email_verify},
      {"password", &AccountApi::password},
      {"signup/complete", &AccountApi::signup_complete},
      {"devices/remove", &AccountApi::remove_device},
  };
  const auto handler = kHandlers.find(name);
  if (handler == kHandlers.end() && name != "refresh") return std::nullopt;
  if (call.method != "POST") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use POST.");
  // With exceptions switched off, malformed text yields a discarded value, which is not an object
  // and so gets the 422 below. This runs before the refresh branch, so a refresh call must send a
  // JSON object too, even though its content is not used.
  const Body body = Body::parse(call.body, nullptr, false);
  if (!body.is_object()) {
    return refusal_answer(422, "INVALID_REQUEST", "The request body is not a JSON object.");
  }
  if (name == "refresh") return refresh(call.authorization);
  return (this->*(handler->second))(body);
}

// The account book is not consulted here, so known and unknown addresses get the same kind of
// answer. Whether an account exists first matters in email_verify().
ApiAnswer AccountApi::email_start(const Body& body) {
  const auto email = text_of(body, "email");
  if (!email) return invalid_field_answer("email");
  if (!is_address(*email)) {
    return refusal_answer(422, "INVALID_EMAIL", "Please enter a valid e-mail address.",
                          {.field = "email"});
  }
  std::lock_guard lock(mutex_);
  const CodeFlowAnswer flow = flows_.start(*email, now());
  nlohmann::ordered_json answer;
  answer["flowId"] = flow.flow_id;
  answer["resendAfterSeconds"] = flow.resend_after.count();
  answer["email"] = flow.email;
  return json_answer(200, answer);
}

ApiAnswer AccountApi::email_resend(const Body& body) {
  const auto flow_id = text_of(body, "flowId");
  if (!flow_id) return invalid_field_answer("flowId");
  std::lock_guard lock(mutex_);
  const CodeResult result = flows_.resend(*flow_id, now());
  if (result.outcome == CodeOutcome::UnknownFlow) return unknown_flow();
  // The flow is left as it was, and the remaining wait is passed on so that the app can count
  // down.
  if (result.outcome == CodeOutcome::TooEarly) {
    return refusal_answer(429, "RATE_LIMITED", "Please wait before asking for a new code.",
                          {.retry_after_seconds = result.wait.count()});
  }
  nlohmann::ordered_json answer;
  answer["flowId"] = result.flow.flow_id;
  answer["resendAfterSeconds"] = result.flow.resend_after.count();
  answer["email"] = result.flow.email;
  return json_answer(200, answer);
}

// The device is checked before the code is tried. A wrong try costs an attempt and a right one
// ends the flow, so a request with a bad "deviceInfo" must be turned away before either can
// happen.
ApiAnswer AccountApi::email_verify(const Body& body) {
  const auto flow_id = text_of(body, "flowId");
  if (!flow_id) return invalid_field_answer("flowId");
  const auto code = text_of(body, "code");
  if (!code) return invalid_field_answer("code");
  const auto device = signing_device(body);
  if (!device) return invalid_field_answer("deviceInfo");
  std::lock_guard lock(mutex_);
  const CodeResult result = flows_.verify(*flow_id, *code, now());
  switch (result.outcome) {
    case CodeOutcome::Accepted:
      break;
    case CodeOutcome::Expired:
      return refusal_answer(400, "CODE_EXPIRED", "This code has expired. Ask for a new one.",
                            {.field = "code"});
    case CodeOutcome::WrongCode:
      return refusal_answer(400, "INVALID_CODE", "That code is not right.",
                            {.attempts_left = result.attempts_left, .field = "code"});
    case CodeOutcome::NoAttemptsLeft:
      return refusal_answer(429, "TOO_MANY_ATTEMPTS", "Too many wrong codes. Ask for a new one.",
                            {.attempts_left = 0, .field = "code"});
    default:
      return unknown_flow();
  }
  if (AccountUser* user = book_.find(result.email)) return conclude(*user, *device);
  // No account has this address yet. The ticket carries the proven address and the device, so
  // signup_complete() takes both from it and not from the next request.
  const std::string ticket = tickets_.issue(
      {TicketKind::Profile, result.email, *device, now() + settings_.ticket_lifetime});
  return needs_profile_answer(ticket, result.email);
}

ApiAnswer AccountApi::password(const Body& body) {
  const auto email = text_of(body, "email");
  if (!email) return invalid_field_answer("email");
  const auto password = text_of(body, "password");
  if (!password) return invalid_field_answer("password");
  const auto device = signing_device(body);
  if (!device) return invalid_field_answer("deviceInfo");
  std::lock_guard lock(mutex_);
  AccountUser* user = book_.find(*email);
  // Compared even without an account, so that the answer's timing tells nothing.
  const std::string expected = user != nullptr ? user->password : std::string();
  const bool matches = same_secret(*password, expected);
  // An account without a password holds "", so the emptiness test is what stops an empty password
  // from signing in to it. The three cases share one answer.
  if (user == nullptr || expected.empty() || !matches) {
    return refusal_answer(401, "INVALID_CREDENTIALS", "Wrong e-mail address or password.");
  }
  return conclude(*user, *device);
}

// Finishes two kinds of ticket: Profile creates the account, Terms updates one that exists.
// Refusals after the lookup return before the ticket is used up, so the user can correct the form
// and send the same ticket again.
ApiAnswer AccountApi::signup_complete(const Body& body) {
  const auto ticket_id = text_of(body, "signupTicket");
  if (!ticket_id) return invalid_field_answer("signupTicket");
  const auto name = text_of(body, "fullName");
  if (!name) return invalid_field_answer("fullName");
  const auto terms = body.find("termsAccepted");
  if (terms == body.end() || !terms->is_boolean()) return invalid_field_answer("termsAccepted");
  const auto password = body.find("password");
  // A null password counts as none, just like a missing one; another non-string type is refused.
  if (password != body.end() && !password->is_null() && !password->is_string()) {
    return invalid_field_answer("password");
  }
  const std::string password_text =
      password != body.end() && password->is_string() ? password->get<std::string>() : "";

  std::lock_guard lock(mutex_);
  auto ticket = tickets_.find(*ticket_id, TicketKind::Profile, now());
  // A lookup asks for one kind at a time, hence the second try. A Device ticket matches neither
  // and is refused.
  if (!ticket) ticket = tickets_.find(*ticket_id, TicketKind::Terms, now());
  if (!ticket) return invalid_ticket("signupTicket");
  if (!terms->get<bool>()) {
    return refusal_answer(400, "TERMS_REQUIRED", "Please accept the terms to go on.",
                          {.field = "termsAccepted"});
  }
  AccountUser* user = book_.find(ticket->email);
  if (ticket->kind == TicketKind::Profile) {
    if (name->empty()) {
      return refusal_answer(422, "INVALID_NAME", "Please enter your name.", {.field = "fullName"});
    }
    // An empty password is allowed and makes an account without one. Otherwise 7 bytes are refused
    // and 8 accepted.
    if (!password_text.empty() && password_text.size() < kShortestPassword) {
      return refusal_answer(422, "WEAK_PASSWORD",
                            "Please choose a password of 8 or more characters.",
                            {.field = "password"});
    }
    // The address was free when the ticket was issued, but another sign-up may have taken it
    // since. Because the lock is held from this test on, create() below cannot return null.
    if (user != nullptr) {
      return refusal_answer(409, "ACCOUNT_EXISTS", "An account with this address exists.");
    }
    user = book_.create(ticket->email, *name, password_text);
  } else {
    if (user == nullptr) return invalid_ticket("signupTicket");
    // Must be set before conclude(), which would otherwise answer with a fresh Terms ticket.
    user->terms_accepted = true;
    if (!name->empty()) user->name = *name;
  }
  tickets_.use(*ticket_id);
  return conclude(*user, ticket->device);
}

// Frees a place on a full account and resumes the sign-in that was stopped by the limit. The
// device to remove comes from the request; the one signing in comes from the ticket.
ApiAnswer AccountApi::remove_device(const Body& body) {
  const auto ticket_id = text_of(body, "deviceTicket");
  if (!ticket_id) return invalid_field_answer("deviceTicket");
  const auto device_id = text_of(body, "deviceId");
  if (!device_id) return invalid_field_answer("deviceId");
  std::lock_guard lock(mutex_);
  const auto ticket = tickets_.find(*ticket_id, TicketKind::Device, now());
  if (!ticket) return invalid_ticket("deviceTicket");
  AccountUser* user = book_.find(ticket->email);
  if (user == nullptr) return invalid_ticket("deviceTicket");
  const auto device = std::ranges::find(user->devices, *device_id, &AccountDevice::id);
  if (device == user->devices.end()) {
    return refusal_answer(404, "DEVICE_NOT_FOUND", "This device is not on the account.",
                          {.field = "deviceId"});
  }
  // Sessions are revoked before the erase, since `device` is an iterator into the vector and its
  // fingerprint can no longer be read afterwards.
  sessions_.revoke_device(user->email, device->fingerprint);
  user->devices.erase(device);
  tickets_.use(*ticket_id);
  // If the account is still at its limit, as with 7 devices and a limit of 5, conclude() answers
  // with another Device ticket.
  return conclude(*user, ticket->device);
}

// Trades a known token for a new one, even after expiry while the grace lasts. It bypasses
// conclude(), so terms and device limit are not tested again and the device's last-seen time stays
// unchanged.
ApiAnswer AccountApi::refresh(const std::string& authorization) {
  const std::string token = bearer_of(authorization);
  std::lock_guard lock(mutex_);
  const SessionCheck check = sessions_.check(token);
  if (check.standing == TokenStanding::Unknown) {
    return refusal_answer(401, "UNAUTHORIZED", "Please sign in.");
  }
  if (check.standing == TokenStanding::Revoked) {
    return refusal_answer(401, check.revoked_code, "This session has ended. Please sign in.");
  }
  // The end of the grace is exclusive: a token with `exp` 1,000,000 is refused from 3,592,000 on.
  if (unix_now() >= check.exp + kRefreshGraceSeconds) {
    return refusal_answer(401, "SESSION_EXPIRED", "This session has expired. Please sign in.");
  }
  AccountUser* user = book_.find(check.email);
  if (user == nullptr) return refusal_answer(401, "UNAUTHORIZED", "Please sign in.");
  return signed_in_answer(sessions_.mint(*user, check.device_fingerprint), *user);
}

// Needs no lock, since it reads constants and a member that is const after construction.
ApiAnswer AccountApi::config() const {
  nlohmann::ordered_json google;
  google["clientId"] = kGoogleDesktopClientId;
  google["clientSecret"] = google_client_secret_;
  nlohmann::ordered_json answer;
  answer["googleServerClientId"] = "local-server.apps.quorvel.test";
  answer["googleDesktop"] = std::move(google);
  return json_answer(200, answer);
}

ApiAnswer AccountApi::sign_in_proven(const std::string& email, const Body& body) {
  const auto device = signing_device(body);
  if (!device) return invalid_field_answer("deviceInfo");
  std::lock_guard lock(mutex_);
  AccountUser* user = book_.find(email);
  // The new account has no password, so password() refuses it. Lookup and creation share one lock,
  // so create() finds the address free and returns an account.
  if (user == nullptr) user = book_.create(email, "", "");
  return conclude(*user, *device);
}

// The order of the steps counts: terms come before devices, so an account that has not accepted
// them gains no device. A device whose fingerprint is already listed skips the limit and has its
// entry updated.
ApiAnswer AccountApi::conclude(AccountUser& user, const SigningDevice& device) {
  if (!user.terms_accepted) {
    const std::string ticket =
        tickets_.issue({TicketKind::Terms, user.email, device, now() + settings_.ticket_lifetime});
    return needs_terms_answer(ticket, user);
  }
  auto known = std::ranges::find(user.devices, device.fingerprint, &AccountDevice::fingerprint);
  if (known == user.devices.end()) {
    // The size is unsigned and the limit a signed int. std::cmp_greater_equal compares their true
    // values, where a plain comparison would turn a limit of -1 into a huge number. With a limit
    // of 5, the fifth device is added and a sixth gets a ticket.
    if (std::cmp_greater_equal(user.devices.size(), user.device_limit)) {
      const std::string ticket = tickets_.issue(
          {TicketKind::Device, user.email, device, now() + settings_.ticket_lifetime});
      return device_limit_answer(ticket, user);
    }
    user.devices.push_back({"device-" + random_hex(8), {}, {}, {}, device.fingerprint});
    // push_back may move the elements, so the iterator has to be taken afresh.
    known = std::prev(user.devices.end());
  }
  known->name = device.name;
  known->os_info = device.os_info;
  known->last_seen = rfc3339_now();
  return signed_in_answer(sessions_.mint(user, device.fingerprint), user);
}

void AccountApi::seed_user(SeededUser user) {
  std::lock_guard lock(mutex_);
  book_.seed(std::move(user));
}

std::optional<std::string> AccountApi::mailbox_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  return flows_.newest_code(email);
}

void AccountApi::revoke_sessions(const std::string& email) {
  std::lock_guard lock(mutex_);
  sessions_.revoke_user(email);
}

// Steps add up. They age codes, resend waits and tickets, whose times come from now(), without any
// real waiting.
void AccountApi::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  offset_ += by;
}

// Takes the lock itself, so it must not be called from code that already holds it.
TokenStanding AccountApi::standing(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return sessions_.check(token).standing;
}

bool AccountApi::minted_any() const {
  std::lock_guard lock(mutex_);
  return sessions_.minted_any();
}

}  // namespace qv::local_service
