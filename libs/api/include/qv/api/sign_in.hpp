#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qv/api/sign_in_error.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/json/value.hpp"

// Readers of the service's sign-in answers, once the caller has sent the request and parsed
// the body. Nothing here does I/O. An optional body is passed as a pointer, null when the
// answer had none.
namespace qv::api::ios_auth {

struct User {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> full_name;  // "fullName" or "full_name"
  std::optional<bool> email_verified;    // "emailVerified" or "email_verified"
  friend bool operator==(const User&, const User&) = default;
};

// A signed-in session. The token is a secret: held in a wiping buffer, hidden by the debug form.
struct Session {
  base::SecureString token;
  User user;
  friend bool operator==(const Session&, const Session&) = default;
};

struct ReaderFlags {
  // Try "full_name" and "email_verified" before their lowerCamelCase twins.
  bool snake_case_keys = false;
  // Status 429 is TooManyAttempts.
  bool rate_limit = false;
  // Status 401 is InvalidCredentials.
  bool unauthorized = false;
};

// "id" and "email" as texts; of each key pair the preferred key decides when it is present
// and not null, else the other; the full name counts only as a string, the verified flag
// only as a boolean.
User parse_user(const json::Value& user, bool snake_case_keys);

// The body's "token" (a string) and "user" (an object), else UnexpectedAnswer.
Result<Session, IosError> parse_session(const json::Value& body, bool snake_case_keys);

// Success below 400. 429 with the rate-limit flag is TooManyAttempts (at any status);
// 401 with the unauthorized flag is InvalidCredentials; otherwise the refusal of the body,
// or Backend with the status alone when there is no body.
Result<void, IosError> check_status(std::uint16_t status, const json::Value* body,
                                    ReaderFlags flags);

// The body when its "success" is the boolean true; no body is UnexpectedAnswer; any other
// body is its refusal with status 0.
Result<json::Value, IosError> check_success(const json::Value* body);

struct BackendError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// The code and the message of a refusal, from the body's "error" (a string or an object)
// and the body's own "code" and "message".
BackendError backend_error(const json::Value& body);

// Classifies a refusal by its code (trimmed, upper case), then its message (trimmed, lower
// case); anything else is Backend with the code and message as received.
IosError refusal(std::uint16_t status, const json::Value& body);

}  // namespace qv::api::ios_auth

template <>
struct fmt::formatter<qv::api::ios_auth::User> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::api::ios_auth::User& user, FormatContext& context) const {
    auto out = fmt::format_to(context.out(), "User {{ id: ");
    out = optional_to(out, user.id);
    out = fmt::format_to(out, ", email: ");
    out = optional_to(out, user.email);
    out = fmt::format_to(out, ", full_name: ");
    out = optional_to(out, user.full_name);
    out = fmt::format_to(out, ", email_verified: ");
    out = optional_to(out, user.email_verified);
    return fmt::format_to(out, " }}");
  }

 private:
  template <class Out, class T>
  static Out optional_to(Out out, const std::optional<T>& value) {
    if (!value) return fmt::format_to(out, "none");
    if constexpr (std::is_same_v<T, std::string>) return fmt::format_to(out, "{:?}", *value);
    return fmt::format_to(out, "{}", *value);
  }
};

template <>
struct fmt::formatter<qv::api::ios_auth::Session> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::api::ios_auth::Session& session, FormatContext& context) const {
    return fmt::format_to(context.out(), "Session {{ token: <redacted>, user: {} }}", session.user);
  }
};
