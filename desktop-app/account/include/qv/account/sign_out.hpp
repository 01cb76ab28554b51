#pragma once

// Signing out: the VPN side first, then the account's cells, the keychain items and the
// website's session; and the command bodies that the window reaches it by.

#include <asio/awaitable.hpp>
#include <optional>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/host.hpp"
#include "qv/base/result.hpp"

namespace qv::account {

// Always ends signed out locally: the VPN side awaited first, the pending website sign-in and
// the used codes forgotten, the session taken, its details forgotten, its keychain items
// deleted and "/api/auth/desktop-signout" told {deviceFingerprint, token}. Then the reason is
// recorded (none clears an earlier one), "account-changed" null is emitted, a forced messages
// check-in "sign-out" starts and, with a reason, "signed-out" follows. The error tells only
// that the keychain ("Keychain: ...", which wins) or the website step failed. The website is
// told even when the keychain delete fails, so that a token left in the store is dead.
asio::awaitable<Result<void, AppError>> account_sign_out(Host& host, Account& account,
                                                         std::optional<SignOutReason> reason);

namespace in_app {

// The user's own sign-out: no reason; answers null or the error.
asio::awaitable<CommandResult> sign_out(Host& host, Account& account);

}  // namespace in_app
}  // namespace qv::account
