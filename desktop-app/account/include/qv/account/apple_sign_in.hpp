#pragma once

// Sign in with Apple: the sheet when the system has one, otherwise the website's Apple page in
// the browser, whose redirect the loopback listener catches for a task of its own. The window
// hears the outcome through "auth-step" and "auth-error".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/attempts.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/host.hpp"
#include "qv/account/loopback_listener.hpp"
#include "qv/base/result.hpp"

namespace qv::account::in_app {

// POST "/api/app/auth/nonce" {} without bearer: the service's one-time nonce.
asio::awaitable<Result<std::string, AppError>> fetch_nonce(const Account& account);

// The refusal an Apple error text of a redirect stands for.
AppError apple_redirect_error(std::string_view error);

// The command: the sheet, or the browser page when there is none. Answers "native" or
// "browser"; only the fall-back's bind or browser failure is an error.
asio::awaitable<CommandResult> auth_apple(std::shared_ptr<Host> host,
                                          std::shared_ptr<Account> account,
                                          asio::any_io_executor executor, std::string language,
                                          ListenerLimits limits = {});

// Waits for the browser's return to `listener` (or the attempt's end), exchanges the code and
// reports to the window.
asio::awaitable<void> apple_browser_task(std::shared_ptr<Host> host,
                                         std::shared_ptr<Account> account,
                                         LoopbackListener listener, std::string state,
                                         std::string verifier, Attempt attempt,
                                         ListenerLimits limits = {});

}  // namespace qv::account::in_app
