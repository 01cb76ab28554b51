/*
 * Turns the website's sign-in answers into steps for the window and sends the events that go with
 * them. next_step is the shared middle of the sign-in routes: it adopts a token when the answer
 * has one and otherwise passes on the tickets needed to continue. The announce functions build on
 * the emit functions and act only when a user is signed in, so callers can pass them any step.
 */
#include "qv/account/steps.hpp"

#include "qv/account/session.hpp"

namespace qv::account {
namespace {

std::string payload_text(const nlohmann::json& payload) {
  // By default dump throws on invalid UTF-8, and device names or messages may contain it; the
  // replace handler writes a replacement character instead. The -1 keeps the output on one line.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_attempt_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

nlohmann::json device_info_json(const DeviceInfo& info) {
  nlohmann::json out = {{"deviceFingerprint", info.device_fingerprint},
                        {"hardwareId", info.hardware_id},
                        {"deviceName", info.device_name},
                        {"osInfo", info.os_info},
                        {"appVersion", info.app_version}};
  // Optional fields are left out when unset rather than sent as null.
  if (info.device_type) out["deviceType"] = *info.device_type;
  if (info.device_family) out["deviceFamily"] = *info.device_family;
  return out;
}

// Writes into the caller's body, which must be a JSON object or null, as indexing any other kind
// by key throws. An existing platform or deviceInfo is overwritten.
void add_device_info(nlohmann::json& body, const DeviceInfo& info) {
  body["platform"] = "macos";
  body["deviceInfo"] = device_info_json(info);
}

asio::awaitable<StepResult> next_step(Account& account, AuthStep answer) {
  if (auto* signed_in = std::get_if<AuthStep::SignedIn>(&answer.value)) {
    base::SecureString token = std::move(signed_in->token);
    // The only branch that changes the account. If adoption fails, the caller gets an error and no
    // signed-in step, so nothing is announced for a token that was not kept.
    auto user = co_await adopt_token(account, std::move(token));
    if (!user) co_return unexpected(std::move(user.error()));
    co_return DesktopStep{DesktopStep::SignedIn{std::move(*user)}};
  }
  if (auto* profile = std::get_if<AuthStep::NeedsProfile>(&answer.value)) {
    co_return DesktopStep{
        DesktopStep::NeedsProfile{std::move(profile->signup_ticket), std::move(profile->email)}};
  }
  if (auto* terms = std::get_if<AuthStep::NeedsTerms>(&answer.value)) {
    co_return DesktopStep{
        DesktopStep::NeedsTerms{std::move(terms->signup_ticket), std::move(terms->email),
                                std::move(terms->provider), std::move(terms->suggested_name)}};
  }
  // The last alternative is taken without a test, so a kind newly added to AuthStep needs its own
  // branch above; otherwise std::get throws here.
  auto& limit = std::get<AuthStep::DeviceLimit>(answer.value);
  co_return DesktopStep{DesktopStep::DeviceLimit{std::move(limit.device_ticket), limit.max_devices,
                                                 limit.non_reusable_slots,
                                                 std::move(limit.devices)}};
}

void emit_json(Host& host, std::string_view event, const nlohmann::json& payload) {
  (void)host.emit(event, payload_text(payload));
}

// Same as the overload above, for the other JSON type, which has its own compact writer.
void emit_json(Host& host, std::string_view event, const json::Json& payload) {
  (void)host.emit(event, json::compact(payload));
}

void emit_auth_step(Host& host, const DesktopStep& step) {
  emit_json(host, "auth-step", step.to_json());
}

void emit_account_changed(Host& host, const DesktopUser* user) {
  // A null user is sent as JSON null, which is how account_sign_out reports that nobody is signed
  // in.
  emit_json(host, "account-changed", user ? user->to_json() : json::Json(nullptr));
}

void emit_signed_out(Host& host, SignOutReason reason) {
  emit_json(host, "signed-out", json::Json(std::string(sign_out_reason_name(reason))));
}

void announce_account_change(Host& host, const DesktopUser& user, std::string reason) {
  emit_account_changed(host, &user);
  host.start_messages_check_in(true, std::move(reason));
}

void announce_step_sign_in(Host& host, const DesktopStep& step, std::string reason) {
  if (const DesktopUser* user = step.signed_in_user()) {
    announce_account_change(host, *user, std::move(reason));
  }
}

// Passes the result through unchanged, errors included, so it can wrap a call to next_step.
StepResult announce_if_signed_in(Host& host, StepResult result) {
  if (result) announce_step_sign_in(host, *result, "sign-in");
  return result;
}

Result<std::string, AppError> parse_attempt_id(std::string_view text) {
  // Both limits are inclusive and count bytes: "abc-1234" has 8 and passes, "abc_123" has 7 and
  // fails. A non-ASCII letter fails the byte test whatever the length.
  const bool valid = text.size() >= 8 && text.size() <= 64 &&
                     std::ranges::all_of(text, [](char c) { return is_attempt_id_byte(c); });
  if (!valid) return unexpected(AppError::invalid_token("the attempt id is not valid"));
  return std::string(text);
}

}  // namespace qv::account
