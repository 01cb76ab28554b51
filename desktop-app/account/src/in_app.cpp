/*
 * Sends requests to the account website and turns what comes back into either a value or an
 * AppError. A call passes from exchange, which builds the request, through send_request, which
 * runs the blocking client as a separate job, to answer_of, which flattens the nested results. An
 * Answer at that point means only that a status and a body arrived; judge decides afterwards
 * whether the website refused.
 */
#include "qv/account/in_app.hpp"

#include <fmt/format.h>

#include "qv/base/blocking.hpp"

namespace qv::account::in_app {
namespace {

using Sent = Result<Result<api::http::Response, api::ApiError>, base::BlockingError>;

// Three layers can fail here: the blocking job, the request and the reading of the body. Each
// becomes AppError::Api, so callers handle one error type. The status is not examined, so a 404
// with a readable body still counts as an Answer.
Result<Answer, AppError> answer_of(Sent sent) {
  if (!sent) {
    return unexpected(AppError(AppError::Api{api::ApiError::request_failed(
        sent.error() == base::BlockingError::cancelled ? "cancelled" : "the request threw")}));
  }
  if (!*sent) return unexpected(AppError(AppError::Api{std::move(sent->error())}));
  api::http::Response& response = **sent;
  if (!response.body) return unexpected(AppError(AppError::Api{std::move(response.body.error())}));
  return Answer{.status = response.status, .body = std::move(*response.body)};
}

}  // namespace

asio::awaitable<Result<Answer, AppError>> exchange(const Account& account, api::http::Method method,
                                                   std::string path,
                                                   std::optional<std::string> json_body,
                                                   std::optional<base::SecureString> bearer) {
  api::http::Request request;
  request.method = method;
  request.url = account.website().base_url() + path;
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  if (bearer) request.bearer_token = std::move(*bearer);
  auto answer = co_await send_request(account, std::move(request));
  co_return answer;
}

asio::awaitable<Result<Answer, AppError>> send_request(const Account& account,
                                                       api::http::Request request) {
  api::http::Client client = account.website().http();
  // The job holds its own client and request, so it refers to no local of this coroutine. It is
  // mutable because the wipe below writes to the captured body.
  auto work = [client, request = std::move(request)]() mutable {
    auto result = client.send(request);
    base::wipe(request.body.data(), request.body.size());
    return result;
  };
  auto op = base::run_blocking(account.blocking(), std::move(work));
  auto sent = co_await std::move(op);
  co_return answer_of(std::move(sent));
}

Result<json::Value, AppError> judge(const Answer& answer) {
  auto parsed = json::parse(answer.body);
  // A body that is not JSON becomes null instead of an error, so a refusal status with an HTML
  // page is still reported as the website's refusal.
  json::Value value = parsed ? std::move(*parsed) : json::Value::null();
  // One comparison covers both ends of the 2xx range: 200 to 299 give 0 to 99, 404 gives 204, and
  // 199 gives -1, which wraps to 65535.
  const bool refused_status = static_cast<std::uint16_t>(answer.status - 200) > 99;
  bool success_false = false;
  if (!refused_status && value.kind() == json::Value::Kind::Object) {
    for (const auto& [key, member] : value.as_object()) {
      if (key == "success" && member.kind() == json::Value::Kind::Bool && !member.as_bool()) {
        success_false = true;
      }
    }
  }
  if (refused_status || success_false) {
    return unexpected(AppError(AppError::Website{Refusal::from_body(answer.status, answer.body)}));
  }
  return value;
}

AppError unreadable_answer(const json::Error& error) {
  return AppError::Api{
      api::ApiError::unexpected_answer(fmt::format("the website's answer: {}", error.text()))};
}

std::string body_text(const nlohmann::json& body) {
  // Invalid UTF-8 is replaced in the output; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<AppAuthConfig, AppError>> fetch_app_auth_config(const Account& account) {
  std::string path = "/api/app/auth/config";
  std::optional<std::string> no_body;
  std::optional<base::SecureString> no_bearer;
  auto answer = co_await exchange(account, api::http::Method::Get, std::move(path),
                                  std::move(no_body), std::move(no_bearer));
  if (!answer) co_return unexpected(std::move(answer.error()));
  co_return read_answer<AppAuthConfig>(*answer);
}

bool is_session_refused(const AppError& error) {
  if (const auto* website = error.get_if<AppError::Website>()) {
    const Refusal& r = website->refusal;
    // The codes count whatever the status, so a 403 with DEVICE_REVOKED also means the session is
    // gone.
    return r.status == 401 || r.code == "UNAUTHORIZED" || r.code == "DEVICE_REVOKED" ||
           r.code == "SESSION_REVOKED";
  }
  if (const auto* api_error = error.get_if<AppError::Api>()) {
    return api_error->error.http_status() == 401;
  }
  return false;
}

}  // namespace qv::account::in_app
