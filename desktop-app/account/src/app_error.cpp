/*
 * Turns an account error into the text for logs and the JSON for the window. to_json builds an
 * object for a website refusal, a keychain failure and a service refusal with a known problem;
 * other errors become the plain string of text(). The window must therefore accept both an object
 * and a string.
 */
#include "qv/account/app_error.hpp"

#include <fmt/format.h>

#include "qv/base/overloaded.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::account {

std::string KeychainError::text() const {
  return fmt::format("the Keychain answered {}", status);
}

// Builds a refusal on this side in the same form as the website's own, so to_json gives the window
// one shape for both. Only code and message are set.
AppError AppError::website(std::string code, std::string message) {
  Refusal refusal;
  refusal.code = std::move(code);
  refusal.message = std::move(message);
  return Website{std::move(refusal)};
}

std::string AppError::text() const {
  // The visitor has no catch-all, so a new kind of error does not compile until it gets its text
  // here.
  return std::visit(
      base::Overloaded{
          [](const Credential& e) { return fmt::format("Keychain: {}", e.error.text()); },
          [](const Api& e) { return e.error.text(); },
          [](const InvalidToken& e) {
            return fmt::format("the sign-in is unusable: {}", e.reason);
          },
          [](const UnknownLink& e) { return fmt::format("unknown {}:// link", e.scheme); },
          [](const SignedOut&) { return std::string("not signed in"); },
          [](const Ipc& e) { return e.error.text(); },
          [](const Shell& e) { return e.text; },
          [](const Io& e) { return e.error.message(); },
          [](const Autostart& e) { return fmt::format("launch at login: {}", e.text); },
          [](const Opener& e) { return fmt::format("opening the browser: {}", e.text); },
          [](const Website& e) { return e.refusal.message; },
      },
      variant());
}

nlohmann::json AppError::to_json() const {
  if (const auto* website = get_if<Website>()) {
    const Refusal& r = website->refusal;
    nlohmann::json out = nlohmann::json::object();
    out["status"] = r.status;
    out["code"] = r.code;
    out["message"] = r.message;
    // The optional fields are left out when absent, not written as null.
    if (r.retry_after_seconds) out["retryAfterSeconds"] = *r.retry_after_seconds;
    if (r.attempts_left) out["attemptsLeft"] = *r.attempts_left;
    if (r.field) out["field"] = *r.field;
    if (r.reason) out["reason"] = *r.reason;
    if (r.owner_email) out["ownerEmail"] = *r.owner_email;
    return out;
  }
  if (const auto* credential = get_if<Credential>()) {
    // A locked keychain gets its own code, so the window can tell it from other keychain failures.
    // The status is 0 because no HTTP answer is involved.
    const bool locked = credential->error.status == keychain::kLocked;
    return nlohmann::json{
        {"code", locked ? "KEYRING_LOCKED" : "KEYRING_FAILED"}, {"message", text()}, {"status", 0}};
  }
  if (const auto* ipc_error = get_if<Ipc>()) {
    const auto* refused = ipc_error->error.get_if<ipc::Error::Service>();
    // Both parts are needed: a service refusal without a problem falls through to the plain text.
    if (refused && ipc_error->problem) {
      // The enum's value is the index into the name table, so the two must keep the same order.
      // at() throws for a value beyond the table.
      const auto index = static_cast<std::size_t>(*ipc_error->problem);
      return nlohmann::json{
          {"message", refused->message},
          {"problem", std::string(ipc::EnumNames<ipc::Problem>::values.at(index))}};
    }
  }
  return text();
}

}  // namespace qv::account
