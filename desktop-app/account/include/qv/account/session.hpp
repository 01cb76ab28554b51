#pragma once

// The session's life: adopting a token (the 30-day rule, the keychain item, the swap), renewing
// it, the keychain item that keeps it across starts, and the user the window is shown.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/desktop_records.hpp"
#include "qv/account/token.hpp"
#include "qv/base/result.hpp"
#include "qv/keychain/keychain.hpp"

namespace qv::account {

// The user of `session` at `now` (seconds since 1970); no full name or plan name.
DesktopUser user_from_session(const Session& session, std::uint64_t now);

// The signed-in user with the cached details merged in (both fields, when details are
// cached); none when signed out.
std::optional<DesktopUser> profile(const Account& account);

// Writes the token to the session's keychain item; the keychain's status on failure.
asio::awaitable<Result<void, keychain::Status>> keep_token(Account& account,
                                                           base::SecureString token);

// Decodes the token, refuses one expired 30 days or more ("the token has expired"), keeps it in
// the keychain (Credential when the write is refused; nothing else changes then), swaps the
// session in and clears the sign-out reason. Announcing is the caller's.
asio::awaitable<Result<DesktopUser, AppError>> adopt_token(Account& account,
                                                           base::SecureString token);

// Renews the session at "/api/app/auth/refresh" and adopts the new token. SignedOut when not
// signed in, or when the session changed while the request ran; REFRESH_FAILED (status 0) for
// an answer that is not signed in; InvalidToken when the new token names another user. A
// failure leaves the session as it was.
asio::awaitable<Result<DesktopUser, AppError>> refresh_session(Account& account);

// The kept session as the next start reads it: none when no item is kept; the item's token
// decoded otherwise.
asio::awaitable<Result<std::optional<Session>, AppError>> read_kept_session(Account& account);

namespace credential {

// The session's keychain item (labelled kSessionLabel) and the 1.x item.
inline constexpr std::string_view kSessionLabel = "Quorvel VPN sign-in";
keychain::ItemKey session_item();
keychain::ItemKey legacy_item();

// Deletes the 1.x item, then the session item (absent counts as deleted); the session item's
// failure first, then the 1.x item's. Logs whether the session item is still there.
asio::awaitable<Result<void, keychain::Status>> delete_items(Account& account);

}  // namespace credential
}  // namespace qv::account
