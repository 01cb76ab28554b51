#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::api {
class ApiError;
}

namespace qv::api::ios_auth {

// The error of the sign-in and account readers. `text()` is written for the user.
class IosError {
 public:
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

  template <class V>
  requires std::constructible_from<Variant, V&&> IosError(V&& variant)
      : variant_(std::forward<V>(variant)) {}

  // A failure of the HTTP client: `Http` becomes Backend with its status and message and no
  // code; `RequestFailed` and `UnexpectedAnswer` become RequestFailed with their text.
  static IosError from_api(const ApiError& error);

  const Variant& variant() const { return variant_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  std::string text() const;

  friend bool operator==(const IosError&, const IosError&) = default;

 private:
  Variant variant_;
};

}  // namespace qv::api::ios_auth

template <>
struct fmt::formatter<qv::api::ios_auth::IosError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::api::ios_auth::IosError& error, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
