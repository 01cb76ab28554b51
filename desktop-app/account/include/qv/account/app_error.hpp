#pragma once

// The one error of the account, sign-in and shell code: its variants, its English text and the
// form in which it reaches the window.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "qv/api/app_auth_refusal.hpp"
#include "qv/api/error.hpp"
#include "qv/base/variant_error.hpp"
#include "qv/ipc/error.hpp"
#include "qv/ipc/problem.hpp"

namespace qv::account {

using api::app_auth::Refusal;

// A status code of the keychain; text "the Keychain answered {}".
struct KeychainError {
  std::int32_t status = 0;
  std::string text() const;
  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// The alternatives of `AppError`.
struct AppErrorVariants {
  // "Keychain: {}"
  struct Credential {
    KeychainError error;
    friend bool operator==(const Credential&, const Credential&) = default;
  };
  // The ApiError's own text.
  struct Api {
    api::ApiError error;
    friend bool operator==(const Api&, const Api&) = default;
  };
  // "the sign-in is unusable: {}"
  struct InvalidToken {
    std::string reason;
    friend bool operator==(const InvalidToken&, const InvalidToken&) = default;
  };
  // "unknown {}:// link"
  struct UnknownLink {
    std::string scheme;
    friend bool operator==(const UnknownLink&, const UnknownLink&) = default;
  };
  // "not signed in"
  struct SignedOut {
    friend bool operator==(SignedOut, SignedOut) = default;
  };
  // The protocol library's text. `problem` is the core's problem code of a refusal by the VPN
  // core (`error` is then ipc::Error::Service).
  struct Ipc {
    ipc::Error error;
    std::optional<ipc::Problem> problem;
    friend bool operator==(const Ipc&, const Ipc&) = default;
  };
  // The web-view shell's text.
  struct Shell {
    std::string text;
    friend bool operator==(const Shell&, const Shell&) = default;
  };
  // The system's text of the error.
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // "launch at login: {}"
  struct Autostart {
    std::string text;
    friend bool operator==(const Autostart&, const Autostart&) = default;
  };
  // "opening the browser: {}"
  struct Opener {
    std::string text;
    friend bool operator==(const Opener&, const Opener&) = default;
  };
  // A refusal of the service's app-auth API (or one the app makes itself, status 0); the
  // text is the refusal's message.
  struct Website {
    Refusal refusal;
    friend bool operator==(const Website&, const Website&) = default;
  };

  using Variant = std::variant<Credential, Api, InvalidToken, UnknownLink, SignedOut, Ipc, Shell,
                               Io, Autostart, Opener, Website>;
};

class AppError : public base::VariantError<AppErrorVariants> {
 public:
  using VariantError::VariantError;

  static AppError keychain(std::int32_t status) { return Credential{KeychainError{status}}; }
  static AppError invalid_token(std::string reason) { return InvalidToken{std::move(reason)}; }
  // A refusal the app makes itself: status 0, no optional field.
  static AppError website(std::string code, std::string message);

  std::string text() const;

  // The window form: a refusal as an object (status, code, message and the optional details
  // that are present), a keychain failure as a refusal of the app's own (status 0, the code
  // "KEYRING_LOCKED" for a keyring that stayed locked, else "KEYRING_FAILED", and the text as
  // its message), a core refusal with a problem code as {"message", "problem"}, every other
  // error as its text. Keys in ascending byte order.
  nlohmann::json to_json() const;
};

}  // namespace qv::account
