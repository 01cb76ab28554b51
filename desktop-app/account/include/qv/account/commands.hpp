#pragma once

// The bodies of the e-mail code, password and sign-up commands, for the desktop shell's
// dispatcher. Each answers its JSON or an AppError; none emits an event for a failure or
// retries. Requests carry no bearer token.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/host.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/json/codec.hpp"

namespace qv::account::in_app {

// The service's answer to a code start or resend, answered to the window as {"flowId",
// "resendAfterSeconds", "email" only when given}.
struct CodeFlow {
  std::string flow_id;                     // "flowId", empty when absent
  std::uint64_t resend_after_seconds = 0;  // "resendAfterSeconds"
  std::optional<std::string> email;
  friend bool operator==(const CodeFlow&, const CodeFlow&) = default;

  json::Json to_json() const;
};

using CommandResult = Result<json::Json, AppError>;

// "/api/app/auth/email/start" {email (trimmed), lang, platform}.
asio::awaitable<CommandResult> auth_email_start(Account& account, std::string email,
                                                std::string language);

// "/api/app/auth/email/resend" {flowId, lang, platform}.
asio::awaitable<CommandResult> auth_email_resend(Account& account, std::string flow_id,
                                                 std::string language);

// "/api/app/auth/email/verify" {code (trimmed), flowId, platform, deviceInfo}: the next step.
asio::awaitable<CommandResult> auth_email_verify(Host& host, Account& account, std::string flow_id,
                                                 std::string code);

// "/api/app/auth/password" {email (trimmed), password (as typed), platform, deviceInfo}.
asio::awaitable<CommandResult> auth_password(Host& host, Account& account, std::string email,
                                             base::SecureString password);

// "/api/app/auth/signup/complete" {fullName (trimmed), password or null, platform,
// signupTicket, termsAccepted}; no device record.
asio::awaitable<CommandResult> auth_sign_up(Host& host, Account& account, std::string ticket,
                                            std::string full_name,
                                            std::optional<base::SecureString> password,
                                            bool terms_accepted);

// "/api/app/auth/social/complete" {signupTicket, fullName (trimmed), termsAccepted, platform}
// after a Google sign-in that needs the name or the terms; no device record, no event.
asio::awaitable<CommandResult> auth_google_complete(Host& host, Account& account,
                                                    std::string ticket, std::string full_name,
                                                    bool terms_accepted);

}  // namespace qv::account::in_app

namespace qv::json {
template <>
struct Codec<qv::account::in_app::CodeFlow> {
  static Result<qv::account::in_app::CodeFlow> read(const Value& v);
};
}  // namespace qv::json
