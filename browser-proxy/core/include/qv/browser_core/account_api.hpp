#pragma once

// The website's account calls: password sign-in, token refresh, sign-out of the device session
// and account deletion. Answers are loose JSON objects; failures are AccountError values.

#include <asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/browser_api.hpp"
#include "qv/browser_core/device_identity.hpp"
#include "qv/browser_core/http_transport.hpp"

namespace qv::browser_core {

class AccountError {
 public:
  enum class Kind { deviceLimit, server, invalidCredentials, rateLimited, emailNotVerified };

  static AccountError deviceLimit(std::string message) {
    return {Kind::deviceLimit, std::move(message)};
  }
  static AccountError server(std::string message) { return {Kind::server, std::move(message)}; }
  static AccountError invalidCredentials() { return {Kind::invalidCredentials, {}}; }
  static AccountError rateLimited() { return {Kind::rateLimited, {}}; }
  static AccountError emailNotVerified() { return {Kind::emailNotVerified, {}}; }

  Kind kind() const { return kind_; }
  // The text shown to the user.
  std::string errorDescription() const;
  friend bool operator==(const AccountError&, const AccountError&) = default;

 private:
  AccountError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

using AccountFailure = std::variant<AccountError, QVError, TransportError>;

struct SignInResult {
  std::string token;
  std::string userId;
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const SignInResult&, const SignInResult&) = default;
};

// The seven members a device sends with sign-in and refresh.
nlohmann::ordered_json device_fields(const DeviceInfo& device);

// Immutable; calls may overlap. Every request: 15 s, no cookies, pooled.
class AccountAPI {
 public:
  AccountAPI(std::string baseURL, std::shared_ptr<HTTPTransport> transport);
  static std::string website();

  asio::awaitable<Result<SignInResult, AccountFailure>> signIn(std::string email,
                                                               base::SecureString password,
                                                               DeviceInfo device) const;
  asio::awaitable<Result<std::string, AccountFailure>> refresh(base::SecureString token,
                                                               DeviceInfo device) const;
  // True when the website confirmed, or no longer knows the session (401); never fails.
  asio::awaitable<bool> signOut(base::SecureString token, std::optional<Prover> prover) const;
  asio::awaitable<Result<void, AccountFailure>> deleteAccount(base::SecureString token) const;

  static AccountError map(const std::optional<std::string>& code,
                          const std::optional<std::string>& message);

 private:
  asio::awaitable<Result<nlohmann::json, AccountFailure>> send(
      std::string path, api::http::Method method, std::optional<std::string> body,
      std::optional<base::SecureString> token, std::optional<Prover> prover) const;

  std::string baseURL_;
  std::shared_ptr<HTTPTransport> transport_;
};

}  // namespace qv::browser_core
