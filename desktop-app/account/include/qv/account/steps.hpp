#pragma once

// The shared tail of every sign-in flow: the device record the requests carry, the service's
// answer turned into the window's step, and the events that tell the window.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/desktop_records.hpp"
#include "qv/account/host.hpp"
#include "qv/account/records.hpp"
#include "qv/base/result.hpp"

namespace qv::account {

using StepResult = Result<DesktopStep, AppError>;

// The device record of a sign-in request: {"deviceFingerprint", "hardwareId", "deviceName",
// "osInfo", "appVersion", and "deviceType", "deviceFamily" when present}.
nlohmann::json device_info_json(const DeviceInfo& info);

// Adds "platform": "macos" and "deviceInfo" to `body`, which must be an object.
void add_device_info(nlohmann::json& body, const DeviceInfo& info);

// The step of the service's answer: a signed-in answer adopts its token first (adopt_token's
// errors), the other answers are carried over field by field.
asio::awaitable<StepResult> next_step(Account& account, AuthStep answer);

// Events to the window; a failure to emit is ignored.
void emit_json(Host& host, std::string_view event, const nlohmann::json& payload);
void emit_json(Host& host, std::string_view event, const json::Json& payload);
void emit_auth_step(Host& host, const DesktopStep& step);
// "account-changed" with the user, or null.
void emit_account_changed(Host& host, const DesktopUser* user);
// "signed-out" with the reason's name as a JSON string.
void emit_signed_out(Host& host, SignOutReason reason);

// "account-changed" with the user, then a forced messages check-in with `reason`.
void announce_account_change(Host& host, const DesktopUser& user, std::string reason);
// The same for a "signed_in" step; nothing for any other step.
void announce_step_sign_in(Host& host, const DesktopStep& step, std::string reason);

// Gives `result` back; a "signed_in" step is first announced with the reason "sign-in".
StepResult announce_if_signed_in(Host& host, StepResult result);

// `text` when it has 8 to 64 bytes of ASCII letters, digits, "-" and "_"; otherwise
// InvalidToken "the attempt id is not valid".
Result<std::string, AppError> parse_attempt_id(std::string_view text);

}  // namespace qv::account
