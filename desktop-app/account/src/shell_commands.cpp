/*
 * Builds the website addresses the app opens and runs the account commands that answer with JSON.
 * The address functions work on plain strings, and sign_in and open_website_page pass their
 * results to the host to open. account_refresh and auth_remove_device call the website, let the
 * session code adopt the token, and announce the change only after that has succeeded. A refresh
 * refused by the website also ends the local session, through the sign_out callback.
 */
#include "qv/account/shell_commands.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "qv/account/in_app.hpp"
#include "qv/account/session.hpp"
#include "qv/account/steps.hpp"
#include "qv/base/log.hpp"

namespace qv::account::shell {
namespace {

constexpr std::string_view kLog = "qv_account";

// The bytes that form encoding leaves as they are. A tilde is not among them, so it is written as
// %7E.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '*';
}

void append_encoded(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  // Works on bytes, so a multi-byte UTF-8 character becomes several escapes: é is C3 A9 and gives
  // %C3%A9. The unsigned type matters, as a negative char would make c >> 4 a negative index into
  // kHex.
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A space becomes a plus, so a real plus has to be escaped and comes out as %2B.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair writes at least its equals sign, so out is non-empty from the second pair on, even
    // when the first key and value are empty.
    if (!out.empty()) out += '&';
    append_encoded(out, key);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

// Keeps scheme and authority of the base and drops its path, query and fragment. The search starts
// behind the scheme separator, since its slashes would otherwise end the match: for an https base
// the separator is at 5 and the search starts at 8. If nothing is found, the whole base is kept.
// No slash is added, so path must bring its own.
std::string website_address(std::string_view base, std::string_view path) {
  const auto scheme_end = base.find("://");
  const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto end = base.find_first_of("/?#", authority);
  return fmt::format("{}{}", base.substr(0, end), path);
}

std::string sign_in_address(std::string_view base, bool create_account, const DeviceInfo& info,
                            std::string_view language) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"source", "desktop"},
      {"deviceName", info.device_name},
      {"osInfo", info.os_info},
      {"hardwareId", info.hardware_id},
      {"deviceFingerprint", info.device_fingerprint},
      {"appVersion", info.app_version},
      {"lang", std::string(language)},
  };
  return fmt::format("{}?{}", website_address(base, create_account ? "/signup" : "/signin"),
                     form_query(pairs));
}

Result<void, AppError> sign_in(Host& host, Account& account, bool create_account,
                               std::string_view language) {
  auto address = sign_in_address(account.website().base_url(), create_account,
                                 account.device_info(), language);
  // The state binds the token link the page hands back to this opening.
  address += "&" + form_query({{"state", account.begin_website_sign_in()}});
  auto opened = host.open_link(std::move(address));
  if (!opened) return unexpected(AppError(AppError::Opener{std::move(opened.error())}));
  return {};
}

Result<std::string, AppError> website_page_address(std::string_view base, std::string_view page,
                                                   std::string_view language) {
  constexpr std::array<std::string_view, 4> kPages = {"terms", "privacy", "contact", "dashboard"};
  // The page name goes into the path unencoded, so only these exact names may pass; the match is
  // case-sensitive, and "Terms" is turned down.
  if (std::find(kPages.begin(), kPages.end(), page) == kPages.end()) {
    return unexpected(AppError(AppError::UnknownLink{std::string(page)}));
  }
  return fmt::format("{}?{}", website_address(base, fmt::format("/{}", page)),
                     form_query({{"lang", std::string(language)}}));
}

Result<void, AppError> open_website_page(Host& host, std::string_view base, std::string_view page,
                                         std::string_view language) {
  auto address = website_page_address(base, page, language);
  if (!address) return unexpected(std::move(address.error()));
  auto opened = host.open_link(std::move(*address));
  if (!opened) return unexpected(AppError(AppError::Opener{std::move(opened.error())}));
  return {};
}

// Hands the result back unchanged in each case. A failed sign-out is only logged, so the caller
// still sees the website's refusal as the error.
asio::awaitable<CommandResult> sign_out_if_refused(const RefusedSignOut& sign_out,
                                                   CommandResult result) {
  if (result || !in_app::is_session_refused(result.error())) co_return result;
  base::log::info(kLog, "the website refused the session: signing out");
  auto signed_out = co_await sign_out(SignOutReason::SessionEnded);
  if (!signed_out) {
    base::log::warn(kLog, "signing out a refused session: {}", signed_out.error().text());
  }
  co_return result;
}

asio::awaitable<CommandResult> account_refresh(Host& host, Account& account,
                                               const RefusedSignOut& sign_out) {
  auto renewed = co_await refresh_session(account);
  // The error is moved out of renewed here, while a success is only read, so renewed still holds
  // the user for the announcement below. Checked succeeds only if renewed did, which makes that
  // dereference valid.
  CommandResult result = renewed ? CommandResult(renewed->to_json())
                                 : CommandResult(unexpected(std::move(renewed.error())));
  auto checked = co_await sign_out_if_refused(sign_out, std::move(result));
  if (checked) announce_account_change(host, *renewed, "refresh");
  co_return checked;
}

asio::awaitable<CommandResult> auth_remove_device(Host& host, Account& account, std::string ticket,
                                                  std::string device_id) {
  nlohmann::json body = {{"deviceId", device_id}, {"deviceTicket", ticket}, {"platform", "macos"}};
  auto token = account.token();
  std::string path = "/api/app/auth/devices/remove";
  auto answer = co_await in_app::post_app_auth<AuthStep>(account, std::move(path), std::move(body),
                                                         std::move(token));
  if (!answer) co_return unexpected(std::move(answer.error()));
  // The website's answer can be any sign-in step, so it takes the same route as a fresh sign-in:
  // next_step adopts a token if there is one, and the announcement follows only for a signed-in
  // user.
  auto adopted = co_await next_step(account, std::move(*answer));
  StepResult step = announce_if_signed_in(host, std::move(adopted));
  if (!step) co_return unexpected(std::move(step.error()));
  co_return step->to_json();
}

}  // namespace qv::account::shell
