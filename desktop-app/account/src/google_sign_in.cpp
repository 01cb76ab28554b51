/*
 * Signs in with Google through the browser. auth_google opens an attempt, gets the client settings
 * and runs google_flow, which fetches a nonce, listens on a loopback port, opens Google's page and
 * waits for the redirect. The code it brings is traded for an ID token by exchange_google_code,
 * and that token is posted to the service, whose answer becomes the next step. The attempt's
 * reader is what lets a cancellation end the wait for the browser.
 */
#include "qv/account/google_sign_in.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "qv/account/apple_sign_in.hpp"
#include "qv/account/attempts.hpp"
#include "qv/account/in_app.hpp"
#include "qv/account/steps.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/api/form.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/log.hpp"

namespace qv::account::in_app {
namespace {

constexpr std::string_view kGoogleLog = "account::in_app";
constexpr std::size_t kShownBodyCharacters = 200;

AppError google_unavailable() {
  return AppError::website("GOOGLE_UNAVAILABLE", "Google sign-in is not available right now.");
}

// The reason goes to the log alone; the caller gets the same general message whatever went wrong.
AppError google_failed(const std::string& reason) {
  base::log::warn(kGoogleLog, "Google's token endpoint: {}", reason);
  return AppError::website("GOOGLE_FAILED", "Google sign-in failed.");
}

// The first `count` characters of UTF-8 `text`.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  for (; end < text.size(); ++end) {
    // UTF-8 continuation bytes have 10 as their top two bits, so a byte with other top bits starts
    // a character.
    const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // The count is compared before it is raised, so the loop stops at the first byte after the
    // wanted characters and cuts none in half. For "éab" and a count of 2, the bytes are C3 A9 61
    // 62: C3 and 61 are counted, 62 breaks with end at 3, and "éa" is returned.
    if (starts_character && seen++ == count) break;
  }
  return text.substr(0, end);
}

// The cached settings, or fetched ones (kept when they have a Google client).
asio::awaitable<std::optional<GoogleDesktopClient>> google_client(Account& account) {
  auto config = account.config();
  if (!config) {
    auto fetched = co_await fetch_app_auth_config(account);
    if (!fetched) {
      base::log::warn(kGoogleLog, "the sign-in settings: {}", fetched.error().text());
      co_return std::nullopt;
    }
    // Settings without a Google client are not kept, so the next try fetches them again. The copy
    // has to be made before fetched is moved from below.
    if (fetched->google_desktop) account.set_config(*fetched);
    config = std::move(*fetched);
  }
  co_return config->google_desktop;
}

std::string authorization_address(const Account& account, const GoogleDesktopClient& client,
                                  const std::string& redirect_uri, const api::app_auth::Pkce& pkce,
                                  const std::string& state, const std::string& nonce) {
  // The browser sees just the PKCE challenge. The verifier stays in google_flow until the code is
  // exchanged, so a code alone is not enough to get the tokens.
  return account.google().authorization + "?" +
         api::form::encode_pairs({{"client_id", client.client_id},
                                  {"redirect_uri", redirect_uri},
                                  {"response_type", "code"},
                                  {"scope", "openid email profile"},
                                  {"code_challenge", pkce.challenge()},
                                  {"code_challenge_method", "S256"},
                                  {"state", state},
                                  {"nonce", nonce},
                                  {"prompt", "select_account"}});
}

// From the nonce to the service's answer; the step "cancelled" when the browser brought no code.
asio::awaitable<StepResult> google_flow(Host& host, Account& account,
                                        const asio::any_io_executor& executor,
                                        const GoogleDesktopClient& client, const DoneReader& done,
                                        ListenerLimits limits) {
  base::log::info(kGoogleLog, "Google sign-in: starting in the browser");
  auto nonce = co_await fetch_nonce(account);
  if (!nonce) co_return unexpected(std::move(nonce.error()));
  api::app_auth::Pkce pkce;
  const std::string state = api::app_auth::random_token(24);
  // The listener comes before the browser, because its port is part of the redirect address and
  // the redirect needs something listening when it arrives.
  auto listener = bind_loopback_listener(executor);
  if (!listener) co_return unexpected(std::move(listener.error()));
  // The same string goes into the authorization address and later into the token request, where
  // OAuth requires the two to match.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener->port);
  auto opened =
      host.open_link(authorization_address(account, client, redirect_uri, pkce, state, *nonce));
  if (!opened) co_return unexpected(AppError(AppError::Opener{std::move(opened.error())}));

  RedirectExpectation expectation{"/", state, "Google", [](std::string_view) { return true; }};
  auto waiting =
      wait_for_redirect(std::move(*listener), std::move(expectation), account.clock(), limits);
  // The attempt's token covers the wait for the browser and nothing after it. Once the redirect is
  // in, a cancellation no longer stops the exchange or the sign-in.
  auto op = base::until_cancelled(done.token(), std::move(waiting));
  auto waited = co_await std::move(op);
  const DesktopStep cancelled{DesktopStep::Cancelled{}};
  // The layers are opened in order: no value means the attempt was cancelled, then comes the error
  // of the wait, then the kind of redirect. A redirect that brings something other than a code
  // ends as the step "cancelled", not as an error.
  if (!waited) co_return cancelled;
  if (!*waited) co_return unexpected(std::move(waited->error()));
  const auto* redirect = std::get_if<RedirectOutcome>(&**waited);
  if (redirect == nullptr || redirect->kind != RedirectOutcome::Kind::Code) co_return cancelled;

  // redirect points into waited, so waited has to stay alive and unmoved until this call is done.
  auto id_token =
      co_await exchange_google_code(account, redirect->text, pkce.verifier(), redirect_uri, client);
  if (!id_token) co_return unexpected(std::move(id_token.error()));
  nlohmann::json body = {{"idToken", std::move(*id_token)}};
  add_device_info(body, account.device_info());
  std::optional<base::SecureString> no_bearer;
  auto answer = co_await post_app_auth<AuthStep>(account, "/api/app/auth/google", std::move(body),
                                                 std::move(no_bearer));
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto step = co_await next_step(account, std::move(*answer));
  co_return announce_if_signed_in(host, std::move(step));
}

}  // namespace

asio::awaitable<Result<std::string, AppError>> exchange_google_code(
    const Account& account, const std::string& code, const std::string& verifier,
    const std::string& redirect_uri, const GoogleDesktopClient& client) {
  api::form::Pairs pairs = {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", verifier},
                            {"redirect_uri", redirect_uri},
                            {"client_id", client.client_id}};
  // The secret is optional; without one the key is left out and the verifier still goes with the
  // code.
  if (client.client_secret) pairs.emplace_back("client_secret", client.client_secret->view());
  api::http::Request request;
  request.method = api::http::Method::Post;
  request.url = account.google().token;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = api::form::encode_pairs(pairs);
  // Clears the code, the verifier and any client secret from the pairs. It must follow
  // encode_pairs, which reads these values to build the body.
  for (auto& [key, value] : pairs) base::wipe(value.data(), value.size());

  auto answer = co_await send_request(account, std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    co_return unexpected(
        google_failed(fmt::format("Google answered {}: {}", answer->status,
                                  first_characters(answer->body, kShownBodyCharacters))));
  }
  // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so it
  // ends in the unreadable answer below.
  const auto tokens = nlohmann::json::parse(answer->body, nullptr, false);
  const auto id_token = tokens.is_object() ? tokens.find("id_token") : tokens.end();
  // A token of the wrong type, such as {"id_token": 5}, counts as unreadable. An object without
  // the key passes this test and is reported as a missing token afterwards. is_object is tested
  // first, so the iterator is not followed for other values.
  if (!tokens.is_object() || (id_token != tokens.end() && !id_token->is_string())) {
    co_return unexpected(AppError(AppError::Api{
        api::ApiError::unexpected_answer("Google's token endpoint sent an unreadable answer")}));
  }
  if (id_token == tokens.end()) co_return unexpected(google_failed("Google sent no ID token"));
  co_return id_token->get<std::string>();
}

// Host and account are shared pointers held by value, which keeps both alive for the whole
// coroutine while google_flow works on plain references to them.
asio::awaitable<CommandResult> auth_google(std::shared_ptr<Host> host,
                                           std::shared_ptr<Account> account,
                                           asio::any_io_executor executor, ListenerLimits limits) {
  // Without an id this attempt cannot be matched by cancel_attempt_by_id. It is stopped by
  // cancel_attempt or by a newer attempt, and beginning it signals one that was still pending.
  Attempt attempt = begin_attempt(*account, std::nullopt);
  // This error stands when google_client finds no client, and is replaced by the result of
  // google_flow otherwise.
  StepResult result = unexpected(google_unavailable());
  if (auto client = co_await google_client(*account)) {
    result = co_await google_flow(*host, *account, executor, *client, attempt.reader, limits);
  }
  // Reached after success, cancellation and failure alike, so the attempt is marked done and the
  // user is brought back from the browser in each case.
  attempt.writer.set();
  host->open_main_window();
  if (!result) {
    // A reference into result, so the logging has to come before the error is moved out.
    const AppError& error = result.error();
    if (const auto* website = error.get_if<AppError::Website>()) {
      base::log::warn(kGoogleLog, "Google sign-in refused: {} ({})", website->refusal.code,
                      website->refusal.message);
    } else {
      base::log::warn(kGoogleLog, "Google sign-in failed: {}", error.text());
    }
    co_return unexpected(std::move(result.error()));
  }
  co_return result->to_json();
}

}  // namespace qv::account::in_app
