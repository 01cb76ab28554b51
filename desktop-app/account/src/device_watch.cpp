/*
 * Asks the service again and again whether this device was removed, and signs the account out once
 * it says so. run calls check until it is stopped, and check gets its answer from device_removed.
 * A failed request or an unreadable answer is logged and left to the next round, so it does not
 * sign anyone out.
 */
#include "qv/account/device_watch.hpp"

#include <fmt/format.h>

#include "qv/account/in_app.hpp"
#include "qv/account/sign_out.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"

namespace qv::account {
namespace {

constexpr std::string_view kDeviceWatchLog = "account";

AppError api_error(std::string text) {
  return AppError(AppError::Api{api::ApiError::request_failed(std::move(text))});
}

}  // namespace

asio::awaitable<Result<bool, AppError>> DeviceWatch::device_removed(base::SecureString token) {
  std::optional<base::SecureString> bearer = std::move(token);
  std::optional<std::string> no_body;
  std::string path = "/api/mobile/device/status";
  auto request = in_app::exchange(account_, api::http::Method::Get, std::move(path),
                                  std::move(no_body), std::move(bearer));
  // The result has two layers: the outer one is empty when request_bound ran out, the inner one
  // holds the error of the request itself.
  auto bounded =
      co_await base::within(account_.clock(), periods_.request_bound, std::move(request));
  if (!bounded) co_return unexpected(api_error("the device status did not answer in time"));
  auto& answer = *bounded;
  if (!answer) co_return unexpected(std::move(answer.error()));
  if (answer->status != 200) {
    co_return unexpected(AppError(AppError::Api{
        api::ApiError::http(answer->status, fmt::format("status={}", answer->status))}));
  }
  auto parsed = json::parse(answer->body);
  if (!parsed || parsed->kind() != json::Value::Kind::Object) {
    co_return unexpected(AppError(AppError::Api{api::ApiError::unexpected_answer("invalid JSON")}));
  }
  for (const auto& [key, member] : parsed->as_object()) {
    // Nothing but a JSON true counts. A missing key, null or the string "true" ends in false,
    // which keeps the user signed in.
    if (key == "deviceRemoved" && member.kind() == json::Value::Kind::Bool && member.as_bool()) {
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> DeviceWatch::check(const base::CancelToken& stop) {
  // The token is fetched anew for each check, so a round without one simply ends and a later
  // sign-in is picked up by itself.
  std::optional<base::SecureString> token = account_.token();
  if (!token) co_return;
  auto request = device_removed(std::move(*token));
  auto checked = co_await base::until_cancelled(stop, std::move(request));
  if (!checked) co_return;
  auto& removed = *checked;
  if (!removed) {
    base::log::debug(kDeviceWatchLog, "device status: {}", removed.error().text());
    co_return;
  }
  if (!*removed) co_return;
  base::log::warn(kDeviceWatchLog, "this device was removed on the website: signing out");
  // This call is not wrapped in until_cancelled like the request above, so stop does not cut a
  // sign-out short once it has begun.
  auto signed_out = co_await account_sign_out(host_, account_, SignOutReason::DeviceRemoved);
  if (!signed_out) {
    base::log::warn(kDeviceWatchLog, "signing out after the device removal: {}",
                    signed_out.error().text());
  }
}

// The first check comes at once and the pause starts after a check has ended, so slow answers push
// the next one back. The token is held by value here, which lets check take it by reference.
asio::awaitable<void> DeviceWatch::run(base::CancelToken stop) {
  while (!stop.is_cancelled()) {
    co_await check(stop);
    auto sleep = base::sleep_for(account_.clock(), periods_.pause);
    // Waiting under stop ends the pause as soon as the watch is cancelled, not after the full
    // period.
    auto slept = co_await base::until_cancelled(stop, std::move(sleep));
    if (!slept) co_return;
  }
}

}  // namespace qv::account
