#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qv/base/variant_error.hpp"

namespace qv::api {
class ApiError;
}

namespace qv::api::ios_auth {

// The alternatives of `IosError`.
struct IosErrorVariants {
  // "invalid email or password"
  struct InvalidCredentials {
    friend bool operator==(const InvalidCredentials&, const InvalidCredentials&) = default;
  };
  // "an account with this email already exists"
  struct AccountExists {
    friend bool operator==(const AccountExists&, const AccountExists&) = default;
  };
  // "the details were refused"
  struct DetailsRefused {
    friend bool operator==(const DetailsRefused&, const DetailsRefused&) = default;
  };
  // "the email is not verified"
  struct EmailNotVerified {
    friend bool operator==(const EmailNotVerified&, const EmailNotVerified&) = default;
  };
  // "invalid or expired code"
  struct InvalidCode {
    friend bool operator==(const InvalidCode&, const InvalidCode&) = default;
  };
  // "too many attempts"
  struct TooManyAttempts {
    friend bool operator==(const TooManyAttempts&, const TooManyAttempts&) = default;
  };
  // "the session is no longer accepted"; never produced by the readers, kept for callers.
  struct SessionRejected {
    friend bool operator==(const SessionRejected&, const SessionRejected&) = default;
  };
  // "HTTP {status}: {message}"; without a message the code stands in, without both
  // "request failed".
  struct Backend {
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::uint16_t status = 0;
    friend bool operator==(const Backend&, const Backend&) = default;
  };
  // "unexpected answer from the server"
  struct UnexpectedAnswer {
    friend bool operator==(const UnexpectedAnswer&, const UnexpectedAnswer&) = default;
  };
  // "request failed: {}"
  struct RequestFailed {
    std::string text;
    friend bool operator==(const RequestFailed&, const RequestFailed&) = default;
  };

  using Variant =
      std::variant<InvalidCredentials, AccountExists, DetailsRefused, EmailNotVerified, InvalidCode,
                   TooManyAttempts, SessionRejected, Backend, UnexpectedAnswer, RequestFailed>;
};

// The error of the sign-in and account readers. `text()` is written for the user.
class IosError : public base::VariantError<IosErrorVariants> {
 public:
  using VariantError::VariantError;

  // A failure of the HTTP client: `Http` becomes Backend with its status and message and no
  // code; `RequestFailed` and `UnexpectedAnswer` become RequestFailed with their text.
  static IosError from_api(const ApiError& error);

  std::string text() const;
};

}  // namespace qv::api::ios_auth
