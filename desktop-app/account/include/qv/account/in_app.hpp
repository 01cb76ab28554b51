#pragma once

// The app-auth client: one HTTPS exchange with the website per call, judged the same way for
// every sign-in request and for the configuration fetch. No retry, no cache, no time-out of its
// own (the website client's), and never an integrity header.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/app_auth_config.hpp"
#include "qv/account/app_error.hpp"
#include "qv/api/http.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/json/codec.hpp"

namespace qv::account::in_app {

// One answer as it arrived.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// Sends `request` with the website client's HTTP client on the account's blocking pool; its
// body is wiped after sending. Sending or reading failures are Api "request failed: {}".
asio::awaitable<Result<Answer, AppError>> send_request(const Account& account,
                                                       api::http::Request request);

// Sends one request to the website's base URL followed directly by `path` (nothing inserted,
// nothing encoded) with the website client, on the account's blocking pool. A POST carries
// `json_body` with Content-Type "application/json"; `bearer` becomes "Authorization: Bearer".
// Sending or reading failures are Api "request failed: {}". The body is wiped after sending.
asio::awaitable<Result<Answer, AppError>> exchange(const Account& account, api::http::Method method,
                                                   std::string path,
                                                   std::optional<std::string> json_body,
                                                   std::optional<base::SecureString> bearer);

// Judges an answer: a body that is not JSON counts as null; a status outside 200-299, or a
// 2xx object whose "success" is the boolean false, is Website with the body's Refusal;
// otherwise the parsed value.
Result<json::Value, AppError> judge(const Answer& answer);

// Api unexpected answer "the website's answer: {}" around the reader's failure.
AppError unreadable_answer(const json::Error& error);

template <class T>
Result<T, AppError> read_answer(const Answer& answer) {
  auto value = judge(answer);
  if (!value) return unexpected(std::move(value.error()));
  auto record = json::Codec<T>::read(*value);
  if (!record) return unexpected(unreadable_answer(record.error()));
  return std::move(*record);
}

// The compact text of a request body (keys of nlohmann::json sorted by byte).
std::string body_text(const nlohmann::json& body);

// POSTs `body` to `path` and reads the answer as T.
template <class T>
asio::awaitable<Result<T, AppError>> post_app_auth(const Account& account, std::string path,
                                                   nlohmann::json body,
                                                   std::optional<base::SecureString> token) {
  std::optional<std::string> text = body_text(body);
  auto answer = co_await exchange(account, api::http::Method::Post, std::move(path),
                                  std::move(text), std::move(token));
  if (!answer) co_return unexpected(std::move(answer.error()));
  co_return read_answer<T>(*answer);
}

// GET "/api/app/auth/config" with no body and no bearer token, judged as post_app_auth.
asio::awaitable<Result<AppAuthConfig, AppError>> fetch_app_auth_config(const Account& account);

// Whether the website has refused the session: a Website refusal with status 401 or the code
// "UNAUTHORIZED", "DEVICE_REVOKED" or "SESSION_REVOKED" (exact case), or an Api HTTP status
// 401.
bool is_session_refused(const AppError& error);

}  // namespace qv::account::in_app
