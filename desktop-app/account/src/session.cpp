/*
 * Moves a sign-in token between the website, the Keychain and the account's memory. adopt_token is
 * the way in for a new token: it parses it, checks its age, stores it and only then replaces the
 * session in memory. refresh_session fetches a renewed token and hands it to adopt_token, and
 * read_kept_session reads the stored one back without changing the account. The Keychain calls
 * that read, write or delete the session share the key from session_item.
 */
#include "qv/account/session.hpp"

#include "qv/account/in_app.hpp"
#include "qv/base/log.hpp"

namespace qv::account {
namespace {

constexpr std::string_view kSessionLog = "account";

}  // namespace

namespace credential {

// Restoring, storing and deleting all look the session up by this key, so a changed field would
// leave tokens that are already stored out of reach.
keychain::ItemKey session_item() {
  return {.service = "com.quorvel.session",
          .account = "token",
          .access_group = "Q4K2P8ZT3N.com.quorvel.direct.vpn"};
}

keychain::ItemKey legacy_item() {
  return {.service = "com.quorvel.direct.vpn",
          .account = "access_token",
          .access_group = "Q4K2P8ZT3N.com.quorvel.direct.vpn"};
}

// Both removals run before either result is checked, so a failure on one item doesn't keep the
// other from being deleted. If both fail, the session item's error is the one returned. The lookup
// at the end only feeds the log line and can't change the result.
asio::awaitable<Result<void, keychain::Status>> delete_items(Account& account) {
  keychain::ItemKey legacy_key = legacy_item();
  keychain::ItemKey session_key = session_item();
  auto legacy = co_await account.keychain().remove(legacy_key);
  auto session = co_await account.keychain().remove(session_key);
  if (!session) co_return unexpected(session.error());
  if (!legacy) co_return unexpected(legacy.error());
  auto still = co_await account.keychain().find(std::move(session_key));
  base::log::info(kSessionLog, "sign-in deleted from the Keychain (still there: {})",
                  still.has_value());
  co_return Result<void, keychain::Status>{};
}

}  // namespace credential

DesktopUser user_from_session(const Session& session, std::uint64_t now) {
  DesktopUser user;
  user.email = session.claims.email;
  user.user_id = session.claims.user_id;
  user.plan_code = session.claims.plan_code.value_or("");
  // A token counts as expired from the very second of exp: with exp 1000, now 999 gives false and
  // now 1000 gives true.
  user.expired = now >= session.claims.exp;
  return user;
}

std::optional<DesktopUser> profile(const Account& account) {
  auto session = account.session();
  if (!session) return std::nullopt;
  DesktopUser user = user_from_session(*session, account.unix_now());
  // Names come from the separately held details, so they stay unset until those exist; everything
  // else is read from the token's claims.
  if (auto details = account.details()) {
    user.full_name = details->full_name;
    user.plan_name = details->plan_name;
  }
  return user;
}

asio::awaitable<Result<void, keychain::Status>> keep_token(Account& account,
                                                           base::SecureString token) {
  keychain::ItemKey key = credential::session_item();
  std::string label(credential::kSessionLabel);
  auto stored = co_await account.keychain().put(std::move(key), std::move(token), std::move(label));
  if (!stored) co_return unexpected(stored.error());
  base::log::info(kSessionLog, "sign-in kept in the Keychain");
  co_return Result<void, keychain::Status>{};
}

asio::awaitable<Result<DesktopUser, AppError>> adopt_token(Account& account,
                                                           base::SecureString token) {
  auto session = from_token(token.view());
  if (!session) co_return unexpected(std::move(session.error()));
  // Read once, so the age check and the user's expired flag use the same moment even though the
  // Keychain write in between may take a while.
  const std::uint64_t now = account.unix_now();
  if (now >= session->claims.exp + kExpiredTokenGraceSeconds) {
    co_return unexpected(AppError::invalid_token("the token has expired"));
  }
  // Stored before memory changes: if the Keychain refuses the token, the previous session stays in
  // place and the caller gets the error.
  auto kept = co_await keep_token(account, std::move(token));
  if (!kept) co_return unexpected(AppError::keychain(kept.error()));
  // Has to come before the session is moved into the account on the next line.
  DesktopUser user = user_from_session(*session, now);
  account.replace_session(std::move(*session));
  account.set_sign_out_reason(std::nullopt);
  co_return user;
}

asio::awaitable<Result<DesktopUser, AppError>> refresh_session(Account& account) {
  auto before = account.session();
  if (!before) co_return unexpected(AppError(AppError::SignedOut{}));
  const std::string user_id = before->claims.user_id;

  std::string path = "/api/app/auth/refresh";
  nlohmann::json body = {{"platform", "macos"}};
  std::optional<base::SecureString> bearer = before->token;
  auto answer = co_await in_app::post_app_auth<AuthStep>(account, std::move(path), std::move(body),
                                                         std::move(bearer));
  if (!answer) co_return unexpected(std::move(answer.error()));
  // Only a signed-in answer counts as a renewal; any other step, such as a device limit, becomes
  // REFRESH_FAILED.
  auto* signed_in = std::get_if<AuthStep::SignedIn>(&answer->value);
  if (!signed_in) {
    co_return unexpected(AppError::website(
        "REFRESH_FAILED", "The account could not be refreshed. Please sign in again."));
  }
  auto renewed = from_token(signed_in->token.view());
  if (!renewed) co_return unexpected(std::move(renewed.error()));
  // A renewal must belong to the same user, or a refresh could silently switch accounts.
  if (renewed->claims.user_id != user_id) {
    co_return unexpected(AppError::invalid_token("the renewed session could not be verified"));
  }
  // The account may have signed out or changed its token while the request was waiting. Comparing
  // with the token that was sent keeps a late answer from bringing back a session that has since
  // ended.
  auto current = account.token();
  if (!current || *current != before->token) co_return unexpected(AppError(AppError::SignedOut{}));
  base::SecureString token = std::move(signed_in->token);
  auto adopted = co_await adopt_token(account, std::move(token));
  co_return adopted;
}

// An absent or empty item is a success without a session, while a failed read or an unusable token
// is an error. Unlike restore_kept_session, this deletes nothing, applies no expiry check and
// leaves the account's session alone.
asio::awaitable<Result<std::optional<Session>, AppError>> read_kept_session(Account& account) {
  keychain::ItemKey key = credential::session_item();
  auto found = co_await account.keychain().find(std::move(key));
  if (!found) {
    if (found.error() == keychain::kUserItemAbsent) co_return std::optional<Session>();
    co_return unexpected(AppError::keychain(found.error()));
  }
  if (found->empty()) co_return std::optional<Session>();
  auto session = from_token(found->view());
  if (!session) co_return unexpected(std::move(session.error()));
  co_return std::optional<Session>(std::move(*session));
}

}  // namespace qv::account
