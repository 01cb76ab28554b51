/*
 * Lets the website sign people in and up against the same account book and lock as the rest of
 * AccountApi. Both entry points check their input, find or create the user, and pass it to
 * conclude with the device. The resulting answer is then reduced to a token or to a refusal with
 * an HTTP status and a text for the page.
 */
#include "../account/account_api.hpp"
#include "../core/secret_compare.hpp"

namespace qv::local_service {

// Parsing without exceptions yields a discarded value for a malformed body. That is not an object,
// so step stays "" and the result is the general 500.
Result<std::string, WebsiteRefusal> AccountApi::website_token(const ApiAnswer& concluded) {
  const auto answer = nlohmann::json::parse(concluded.body, nullptr, false);
  const std::string step = answer.is_object() ? answer.value("step", "") : "";
  if (step == "signed_in") return answer.value("token", "");
  if (step == "needs_terms") {
    return unexpected(WebsiteRefusal{403, "Please accept the terms in the app to go on."});
  }
  if (step == "device_limit") {
    return unexpected(WebsiteRefusal{
        403, "This account has reached its device limit. Remove a device to go on."});
  }
  return unexpected(WebsiteRefusal{500, "Signing in did not work. Please try again."});
}

Result<std::string, WebsiteRefusal> AccountApi::website_sign_in(const std::string& email,
                                                                const std::string& password,
                                                                const SigningDevice& device) {
  // Held until conclude has returned, because user points to an account of the shared book.
  std::lock_guard lock(mutex_);
  AccountUser* user = book_.find(email);
  const std::string expected = user != nullptr ? user->password : std::string();
  const bool matches = same_secret(password, expected);
  // An unknown address, an account without a password and a wrong password give the same refusal.
  // The expected.empty() test keeps an empty password from matching an account that has none.
  if (user == nullptr || expected.empty() || !matches) {
    return unexpected(WebsiteRefusal{401, "Wrong e-mail address or password."});
  }
  return website_token(conclude(*user, device));
}

Result<std::string, WebsiteRefusal> AccountApi::website_sign_up(const std::string& email,
                                                                const std::string& name,
                                                                const std::string& password,
                                                                const SigningDevice& device) {
  if (email.find('@') == std::string::npos) {
    return unexpected(WebsiteRefusal{422, "Please enter a valid e-mail address."});
  }
  if (password.empty()) return unexpected(WebsiteRefusal{422, "Please choose a password."});
  // The checks above read just the arguments and need no lock. Creating the account and concluding
  // the sign-in share one lock.
  std::lock_guard lock(mutex_);
  AccountUser* user = book_.create(email, name, password);
  if (user == nullptr) {
    return unexpected(WebsiteRefusal{409, "An account with this address exists. Sign in instead."});
  }
  return website_token(conclude(*user, device));
}

}  // namespace qv::local_service
