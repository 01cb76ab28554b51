/*
 * Builds the JSON bodies of the app-auth answers, with members in the order they are set. Refusals
 * carry success false and an "error" object. The sign-in steps all answer 200 with success true,
 * even when the user is not signed in yet, so a reader must go by "step" to know what comes next.
 */
#include "auth_answers.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::ordered_json;

// Optional texts of a record are left out when unknown.
void put_known(Json& object, const char* key, const std::string& text) {
  if (!text.empty()) object[key] = text;
}

}  // namespace

ApiAnswer refusal_answer(int status, const std::string& code, const std::string& message,
                         const RefusalDetails& details) {
  Json error;
  error["code"] = code;
  error["message"] = message;
  // The test is for presence, not value, so 0 attempts left is still written.
  if (details.attempts_left) error["attemptsLeft"] = *details.attempts_left;
  if (details.retry_after_seconds) error["retryAfterSeconds"] = *details.retry_after_seconds;
  if (!details.field.empty()) error["field"] = details.field;
  Json body;
  body["success"] = false;
  body["error"] = std::move(error);
  return json_answer(status, body);
}

// The field name appears both in the message and as "field": "token" gives "token is missing or
// not valid".
ApiAnswer invalid_field_answer(const std::string& field) {
  return refusal_answer(422, "INVALID_REQUEST", field + " is missing or not valid",
                        {.field = field});
}

ApiAnswer signed_in_answer(const std::string& token, const AccountUser& user) {
  Json app_user;
  app_user["id"] = user.id;
  app_user["email"] = user.email;
  put_known(app_user, "fullName", user.name);
  Json body;
  body["success"] = true;
  body["step"] = "signed_in";
  body["token"] = token;
  body["user"] = std::move(app_user);
  return json_answer(200, body);
}

ApiAnswer needs_profile_answer(const std::string& ticket, const std::string& email) {
  Json body;
  body["success"] = true;
  body["step"] = "needs_profile";
  body["signupTicket"] = ticket;
  body["email"] = email;
  return json_answer(200, body);
}

// The ticket goes out as "signupTicket", the same member needs_profile_answer uses, so only "step"
// tells which action the ticket is for.
ApiAnswer needs_terms_answer(const std::string& ticket, const AccountUser& user) {
  Json body;
  body["success"] = true;
  body["step"] = "needs_terms";
  body["signupTicket"] = ticket;
  body["provider"] = "email";
  body["email"] = user.email;
  put_known(body, "suggestedName", user.name);
  return json_answer(200, body);
}

ApiAnswer device_limit_answer(const std::string& ticket, const AccountUser& user) {
  // Made as an array from the start so that an account without devices yields [] and not null.
  Json devices = Json::array();
  for (const auto& device : user.devices) {
    Json item;
    // The id is written for every device, while the name, system and last-seen texts are left out
    // when empty.
    item["id"] = device.id;
    put_known(item, "name", device.name);
    put_known(item, "osInfo", device.os_info);
    put_known(item, "lastSeen", device.last_seen);
    devices.push_back(std::move(item));
  }
  Json body;
  body["success"] = true;
  body["step"] = "device_limit";
  body["deviceTicket"] = ticket;
  body["maxDevices"] = user.device_limit;
  body["nonReusableSlots"] = false;
  body["devices"] = std::move(devices);
  return json_answer(200, body);
}

}  // namespace qv::local_service
