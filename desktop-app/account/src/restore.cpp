/*
 * Brings the session kept in the Keychain back into the account and tells the caller whether that
 * worked. An absent or empty item and a failed read leave the Keychain as it is, while an unusable
 * or long-expired token is deleted so that it is not tried again.
 */
#include "qv/account/restore.hpp"

#include "qv/account/session.hpp"
#include "qv/account/token.hpp"
#include "qv/base/log.hpp"

namespace qv::account {
namespace {

constexpr std::string_view kRestoreLog = "qv_account";

asio::awaitable<void> forget(Account& account) {
  auto deleted = co_await credential::delete_items(account);
  if (!deleted) {
    base::log::warn(kRestoreLog, "the kept session cannot be read: {}",
                    AppError::keychain(deleted.error()).text());
  }
}

}  // namespace

asio::awaitable<bool> restore_kept_session(Account& account) {
  keychain::ItemKey key = credential::session_item();
  auto found = co_await account.keychain().find(std::move(key));
  if (!found) {
    if (found.error() != keychain::kUserItemAbsent) {
      base::log::warn(kRestoreLog, "the kept session cannot be read: {}",
                      AppError::keychain(found.error()).text());
    }
    co_return false;
  }
  if (found->empty()) co_return false;
  auto session = from_token(found->view());
  if (!session) {
    base::log::warn(kRestoreLog, "the kept session is unusable: {}", session.error().text());
    co_await forget(account);
    co_return false;
  }
  // A token past its expiry but within the grace period is still restored, and user_from_session
  // then marks the user as expired. The boundary matches adopt_token: at exactly exp plus the
  // grace, both turn the token down.
  if (session->claims.exp + kExpiredTokenGraceSeconds <= account.unix_now()) {
    base::log::info(kRestoreLog, "the kept session expired over 30 days ago");
    co_await forget(account);
    co_return false;
  }
  account.replace_session(std::move(*session));
  co_return true;
}

}  // namespace qv::account
