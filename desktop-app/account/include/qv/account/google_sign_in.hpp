#pragma once

// Google sign-in: OAuth 2.0's authorization code with PKCE in the user's browser, the code
// caught by the loopback listener and traded at Google's token endpoint for an ID token, which
// the service takes in place of a password.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/app_auth_config.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/host.hpp"
#include "qv/account/loopback_listener.hpp"
#include "qv/base/result.hpp"

namespace qv::account::in_app {

// The token request: the ID token, GOOGLE_FAILED for a refusal or an answer without one (the
// reason logged, a refusal's body cut at 200 characters), or the Api error of the exchange.
asio::awaitable<Result<std::string, AppError>> exchange_google_code(
    const Account& account, const std::string& code, const std::string& verifier,
    const std::string& redirect_uri, const GoogleDesktopClient& client);

// The command: answers the next step ("cancelled" included) or the error. The main window is
// raised at every end.
asio::awaitable<CommandResult> auth_google(std::shared_ptr<Host> host,
                                           std::shared_ptr<Account> account,
                                           asio::any_io_executor executor,
                                           ListenerLimits limits = {});

}  // namespace qv::account::in_app
