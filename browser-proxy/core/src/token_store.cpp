/*
 * Holds the session token behind asynchronous reads and writes, either in the user's keychain or
 * in memory. In both, storing no token clears the old one, and reading gives nothing when there is
 * none. The keychain form can fail to save and reports that; the memory form shares its value
 * between threads under a mutex.
 */
#include "qv/browser_core/token_store.hpp"

#include <fmt/format.h>

namespace qv::browser_core {

SecureStore::SecureStore(keychain::UserKeychain& keychain, std::string service, std::string account,
                         std::optional<std::string> accessGroup)
    : keychain_(keychain),
      service_(std::move(service)),
      account_(std::move(account)),
      access_group_(std::move(accessGroup)) {}

keychain::ItemKey SecureStore::key() const {
  return keychain::ItemKey{
      .service = service_, .account = account_, .access_group = access_group_.value_or("")};
}

asio::awaitable<std::optional<base::SecureString>> SecureStore::token() {
  // Built anew for each call, because the call consumes it by move. A failed lookup looks to the
  // caller just like a missing token.
  keychain::ItemKey item = key();
  auto found = co_await keychain_.find(std::move(item));
  // The keychain reads data that is not UTF-8 as an empty text.
  if (!found || found->empty()) co_return std::nullopt;
  co_return std::move(*found);
}

asio::awaitable<Expected<void>> SecureStore::setToken(std::optional<base::SecureString> token) {
  keychain::ItemKey item = key();
  // Clearing reports success whatever the keychain answers, for instance when there was no item.
  if (!token) {
    (void)co_await keychain_.remove(std::move(item));
    co_return Expected<void>{};
  }
  // The put replaces the item atomically: on failure the old token stays.
  base::SecureString data = std::move(*token);
  std::string label;  // the keychain's own label for the item
  auto stored = co_await keychain_.put(std::move(item), std::move(data), std::move(label));
  if (!stored) {
    co_return unexpected(QVError(fmt::format("Unable to save your session ({}).", stored.error())));
  }
  co_return Expected<void>{};
}

asio::awaitable<std::optional<base::SecureString>> MemoryTokenStore::token() {
  std::optional<base::SecureString> copy;
  {
    // The guard's scope ends before the co_return, so the lock is not held while the coroutine
    // finishes and its caller resumes.
    std::lock_guard guard(lock_);
    copy = value_;
  }
  co_return copy;
}

asio::awaitable<Expected<void>> MemoryTokenStore::setToken(
    std::optional<base::SecureString> token) {
  {
    std::lock_guard guard(lock_);
    value_ = std::move(token);
  }
  co_return Expected<void>{};
}

}  // namespace qv::browser_core
