// The desktop app's account calls outside the app-auth prefix: the website sign-out, the device
// status the device watch asks for, and the profile with its plan; with the controls that set a
// plan and remove a device as the user would on the website.

#include <algorithm>

#include "../app-auth/auth_answers.hpp"
#include "account_api.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::ordered_json;

ApiAnswer unauthorized() {
  return refusal_answer(401, "UNAUTHORIZED", "Please sign in.");
}

ApiAnswer session_ended(const SessionCheck& check) {
  return refusal_answer(401, check.revoked_code, "This session has ended. Please sign in.");
}

// An unset period end leaves "currentPeriodEnd" out instead of writing null. The account without
// any plan is handled by profile_data, which writes null for the whole "subscription".
Json plan_json(const ProfilePlan& plan) {
  Json out;
  out["planName"] = plan.plan_name;
  out["planCode"] = plan.plan_code;
  out["status"] = plan.status;
  if (plan.current_period_end) out["currentPeriodEnd"] = *plan.current_period_end;
  out["daysRemaining"] = plan.days_remaining;
  return out;
}

}  // namespace

// Matches the path before anything else, so nullopt means only that the path belongs to another
// handler. A known path with the wrong method is answered 405 here and goes no further.
std::optional<ApiAnswer> AccountApi::desktop_answer(const ApiCall& call) {
  const bool sign_out = call.path == "/api/auth/desktop-signout";
  const bool status = call.path == "/api/mobile/device/status";
  const bool profile = call.path == "/api/user/profile-data";
  if (!sign_out && !status && !profile) return std::nullopt;
  if (!sign_out) {
    if (call.method != "GET") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use GET.");
    return status ? device_status(call.authorization) : profile_data(call.authorization);
  }
  if (call.method != "POST") return refusal_answer(405, "METHOD_NOT_ALLOWED", "Use POST.");
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object,
  // so it gets the same 422 as a valid array or number.
  const Body body = Body::parse(call.body, nullptr, false);
  if (!body.is_object()) {
    return refusal_answer(422, "INVALID_REQUEST", "The request body is not a JSON object.");
  }
  return desktop_sign_out(body);
}

// Takes the token from the body, not from an Authorization header, and needs the fingerprint
// beside it. A token already revoked still passes the check below, so signing out twice answers
// 200 both times.
ApiAnswer AccountApi::desktop_sign_out(const Body& body) {
  const auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return invalid_field_answer("token");
  const auto fingerprint = body.find("deviceFingerprint");
  if (fingerprint == body.end() || !fingerprint->is_string()) {
    return invalid_field_answer("deviceFingerprint");
  }
  std::lock_guard lock(mutex_);
  const SessionCheck check = sessions_.check(token->get<std::string>());
  if (check.standing == TokenStanding::Unknown) return unauthorized();
  // Without a bearer, only the device the token was minted for may end its session.
  if (check.device_fingerprint != fingerprint->get<std::string>()) {
    return refusal_answer(403, "DEVICE_MISMATCH", "This session belongs to another device.",
                          {.field = "deviceFingerprint"});
  }
  // Revoking keeps a code that is already set, so a session ended by remove_device stays
  // "DEVICE_REVOKED" after a sign-out.
  sessions_.revoke_token(token->get<std::string>());
  Json answer;
  answer["success"] = true;
  return json_answer(200, answer);
}

// Tells a removed device apart from an otherwise ended session. A live token gets 200 with
// deviceRemoved false, one revoked as "DEVICE_REVOKED" gets 200 with true, and one revoked as
// "SESSION_REVOKED" gets 401 with that code.
ApiAnswer AccountApi::device_status(const std::string& authorization) {
  std::lock_guard lock(mutex_);
  const SessionCheck check = sessions_.check(bearer_of(authorization));
  if (check.standing == TokenStanding::Unknown) return unauthorized();
  const bool removed = check.revoked_code == "DEVICE_REVOKED";
  if (check.standing == TokenStanding::Revoked && !removed) return session_ended(check);
  Json answer;
  answer["deviceRemoved"] = removed;
  return json_answer(200, answer);
}

ApiAnswer AccountApi::profile_data(const std::string& authorization) {
  std::lock_guard lock(mutex_);
  const SessionCheck check = sessions_.check(bearer_of(authorization));
  if (check.standing == TokenStanding::Unknown) return unauthorized();
  if (check.standing == TokenStanding::Revoked) return session_ended(check);
  // The address comes from the registry's record of the session, not from the request. A session
  // whose account is not in the book is answered like an unknown token.
  const AccountUser* user = book_.find(check.email);
  if (user == nullptr) return unauthorized();
  Json profile;
  profile["email"] = user->email;
  if (!user->name.empty()) profile["fullName"] = user->name;
  profile["subscription"] = user->profile_plan ? plan_json(*user->profile_plan) : Json(nullptr);
  Json answer;
  answer["success"] = true;
  answer["user"] = std::move(profile);
  return json_answer(200, answer);
}

// Passing nullopt clears the plan, and the next profile then shows a null "subscription". An
// address with no account is ignored silently.
void AccountApi::set_profile_plan(const std::string& email, std::optional<ProfilePlan> plan) {
  std::lock_guard lock(mutex_);
  if (AccountUser* user = book_.find(email)) user->profile_plan = std::move(plan);
}

bool AccountApi::remove_device(const std::string& email, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  AccountUser* user = book_.find(email);
  // revoke_device does nothing for an empty fingerprint, so an empty one is turned away before it
  // could match a device stored without one.
  if (user == nullptr || fingerprint.empty()) return false;
  const auto device = std::ranges::find(user->devices, fingerprint, &AccountDevice::fingerprint);
  if (device == user->devices.end()) return false;
  // Both steps run under the one lock, so a status call sees either the device with its live
  // sessions or neither. The registry has no lock of its own and relies on this mutex.
  sessions_.revoke_device(user->email, fingerprint);
  user->devices.erase(device);
  return true;
}

}  // namespace qv::local_service
