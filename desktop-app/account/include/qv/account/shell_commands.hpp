#pragma once

// The account commands whose bodies belong to the shell: opening the website's sign-in and
// other pages, renewing the sign-in for the window and freeing a device slot.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/device_info.hpp"
#include "qv/account/host.hpp"
#include "qv/base/result.hpp"

namespace qv::account::shell {

using in_app::CommandResult;

// The pairs as an application/x-www-form-urlencoded query: a blank is "+", every byte other
// than ASCII letters, digits and - . _ * is %XX.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The scheme and host of `base` (any path, query or fragment dropped) with `path`.
std::string website_address(std::string_view base, std::string_view path);

// The website's "/signin" (or "/signup") page describing this computer, with "lang" last.
std::string sign_in_address(std::string_view base, bool create_account, const DeviceInfo& info,
                            std::string_view language);

// Opens the sign-in page after noting the instant the sign-in link is awaited from. Opener
// when the browser cannot be opened (the instant stays).
Result<void, AppError> sign_in(Host& host, Account& account, bool create_account,
                               std::string_view language);

// "terms", "privacy", "contact" or "dashboard" with "?lang="; UnknownLink otherwise.
Result<std::string, AppError> website_page_address(std::string_view base, std::string_view page,
                                                   std::string_view language);
Result<void, AppError> open_website_page(Host& host, std::string_view base, std::string_view page,
                                         std::string_view language);

// The account's sign-out for a refused session; its failure is only logged.
using RefusedSignOut = std::function<asio::awaitable<Result<void, AppError>>(SignOutReason)>;

// Gives `result` back, after signing out with session_ended when it is a refused session.
asio::awaitable<CommandResult> sign_out_if_refused(const RefusedSignOut& sign_out,
                                                   CommandResult result);

// Renews the sign-in and answers the user, announced with the reason "refresh".
asio::awaitable<CommandResult> account_refresh(Host& host, Account& account,
                                               const RefusedSignOut& sign_out);

// "/api/app/auth/devices/remove" {deviceId, deviceTicket, platform}: the next step.
asio::awaitable<CommandResult> auth_remove_device(Host& host, Account& account, std::string ticket,
                                                  std::string device_id);

}  // namespace qv::account::shell
