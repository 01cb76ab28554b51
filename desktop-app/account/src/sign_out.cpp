/*
 * Ends a session on this device and then tells the website. account_sign_out stops the VPN, takes
 * the session out of memory, deletes the stored token and sends the sign-out request, in that
 * order, so the local part doesn't depend on the network. Errors are collected and returned at the
 * end, after the window has been told of the change. Text from a failed request has the token
 * blanked before it is logged or returned.
 */
#include "qv/account/sign_out.hpp"

#include <nlohmann/json.hpp>

#include "qv/account/in_app.hpp"
#include "qv/account/session.hpp"
#include "qv/account/steps.hpp"
#include "qv/api/http.hpp"
#include "qv/base/log.hpp"

namespace qv::account {
namespace {

constexpr std::string_view kSignOutLog = "account";

void blank_token(std::string& text, std::string_view token) {
  // An empty token would be found at every position, and the loop would never end.
  if (token.empty()) return;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[token]");
  }
}

// `error` with every copy of `token` in its text blanked: the website's message may echo the
// request, and the token must reach neither the window nor the log.
AppError without_token(api::ApiError error, std::string_view token) {
  api::ApiError::Kind kind = error.kind();
  std::visit(
      [token](auto& part) {
        // The error kinds keep their text under different names; this picks message where the kind
        // has one and text otherwise, at compile time.
        if constexpr (requires { part.message; }) {
          blank_token(part.message, token);
        } else {
          blank_token(part.text, token);
        }
      },
      kind);
  return std::visit([](auto&& part) { return AppError(AppError::Api{api::ApiError(part)}); },
                    std::move(kind));
}

// POSTs {deviceFingerprint, token} to the website; the body is wiped and never logged.
asio::awaitable<Result<void, AppError>> tell_website(const Account& account, Session session) {
  nlohmann::json body = {{"deviceFingerprint", session.claims.device_fingerprint},
                         {"token", std::string(session.token.view())}};
  std::optional<std::string> text = in_app::body_text(body);
  // Has to follow body_text, which still reads the token from the JSON. The size fits because the
  // JSON string was made from the same token.
  base::wipe(body["token"].get_ref<std::string&>().data(), session.token.size());
  // The token travels in the body, so the request carries no bearer.
  std::optional<base::SecureString> no_bearer;
  std::string path = "/api/auth/desktop-signout";
  auto answer = co_await in_app::exchange(account, api::http::Method::Post, std::move(path),
                                          std::move(text), std::move(no_bearer));
  if (!answer) {
    auto* failed = answer.error().get_if<AppError::Api>();
    if (failed == nullptr) co_return unexpected(std::move(answer.error()));
    co_return unexpected(without_token(failed->error, session.token.view()));
  }
  // An answer may arrive and still carry a failing status; success turns that into an error, whose
  // text is blanked like the one above.
  auto checked = api::http::success(api::http::Response{answer->status, std::move(answer->body)});
  if (!checked)
    co_return unexpected(without_token(std::move(checked.error()), session.token.view()));
  co_return Result<void, AppError>{};
}

}  // namespace

asio::awaitable<Result<void, AppError>> account_sign_out(Host& host, Account& account,
                                                         std::optional<SignOutReason> reason) {
  co_await host.vpn_sign_out();
  (void)account.take_browser_sign_in();
  account.clear_used_codes();
  // Memory is cleared before the waits below, so a refresh still in flight finds its token gone
  // and gives up instead of signing in again.
  std::optional<Session> session = account.replace_session(std::nullopt);

  Result<void, AppError> result;
  if (session) {
    account.forget_details();
    auto deleted = co_await credential::delete_items(account);
    auto told = co_await tell_website(account, std::move(*session));
    // A Keychain error takes precedence, since it can mean that the token is still on this device.
    // The website's error is logged in either case, so it isn't lost when the other one is
    // returned.
    if (!deleted) {
      result = unexpected(AppError::keychain(deleted.error()));
    } else if (!told) {
      result = unexpected(std::move(told.error()));
    }
    if (!told)
      base::log::warn(kSignOutLog, "telling the website of the sign-out: {}", told.error().text());
  }
  base::log::info(kSignOutLog, "signed out{}",
                  reason ? fmt::format(" ({})", sign_out_reason_name(*reason)) : std::string());
  // From here on everything runs with or without a session and whatever failed above, so the
  // window shows the signed-out state even if an error is returned.
  account.set_sign_out_reason(reason);
  emit_account_changed(host, nullptr);
  host.start_messages_check_in(true, "sign-out");
  if (reason) emit_signed_out(host, *reason);
  co_return result;
}

namespace in_app {

asio::awaitable<CommandResult> sign_out(Host& host, Account& account) {
  // No reason is given for a sign-out the user asked for, so account-changed is sent but
  // signed-out is not.
  auto signed_out = co_await account_sign_out(host, account, std::nullopt);
  if (!signed_out) co_return unexpected(std::move(signed_out.error()));
  co_return json::Json(nullptr);
}

}  // namespace in_app
}  // namespace qv::account
