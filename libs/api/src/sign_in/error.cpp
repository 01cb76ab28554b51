/*
 * Turns a sign-in error into a short English text by visiting its variant. Most alternatives have
 * a fixed sentence; backend refusals and failed requests add the details they carry. The visitor
 * needs an overload for each alternative of the variant, so a new kind of error must get its text
 * here for the code to compile.
 */
#include "qv/api/sign_in_error.hpp"

namespace qv::api::ios_auth {
namespace {

struct TextOf {
  std::string operator()(const IosError::InvalidCredentials&) const {
    return "invalid email or password";
  }
  std::string operator()(const IosError::AccountExists&) const {
    return "an account with this email already exists";
  }
  std::string operator()(const IosError::DetailsRefused&) const {
    return "the details were refused";
  }
  std::string operator()(const IosError::EmailNotVerified&) const {
    return "the email is not verified";
  }
  std::string operator()(const IosError::InvalidCode&) const { return "invalid or expired code"; }
  std::string operator()(const IosError::TooManyAttempts&) const { return "too many attempts"; }
  std::string operator()(const IosError::SessionRejected&) const {
    return "the session is no longer accepted";
  }
  std::string operator()(const IosError::Backend& e) const {
    // The message is preferred to the code, which appears only when there is no message: status
    // 500 with just the code "X" reads "HTTP 500: X".
    if (e.message) return fmt::format("HTTP {}: {}", e.status, *e.message);
    if (e.code) return fmt::format("HTTP {}: {}", e.status, *e.code);
    return fmt::format("HTTP {}: request failed", e.status);
  }
  std::string operator()(const IosError::UnexpectedAnswer&) const {
    return "unexpected answer from the server";
  }
  std::string operator()(const IosError::RequestFailed& e) const {
    return fmt::format("request failed: {}", e.text);
  }
};

}  // namespace

std::string IosError::text() const {
  return std::visit(TextOf{}, variant());
}

}  // namespace qv::api::ios_auth
