#pragma once

// Where a sign-in token is kept: the user's keychain (`SecureStore`) or memory
// (`MemoryTokenStore`). Tokens travel in wiping buffers and are never logged.

#include <asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/error.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::browser_core {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or none (also on any failure to read).
  virtual asio::awaitable<std::optional<base::SecureString>> token() = 0;
  // Stores `token`, or removes the stored one for none.
  virtual asio::awaitable<Expected<void>> setToken(std::optional<base::SecureString> token) = 0;
};

// One item of the user's keychain, found by service, account and access group (none: the
// default group). Setting a token replaces the item in one step, so a failed write keeps the
// old token: "Unable to save your session (<status>).". Removal never fails. An item whose
// data is empty or not UTF-8 reads as none. The keychain outlives the store.
class SecureStore final : public TokenStore {
 public:
  SecureStore(keychain::UserKeychain& keychain, std::string service, std::string account,
              std::optional<std::string> accessGroup);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  const std::optional<std::string>& accessGroup() const { return access_group_; }

  asio::awaitable<std::optional<base::SecureString>> token() override;
  asio::awaitable<Expected<void>> setToken(std::optional<base::SecureString> token) override;

 private:
  keychain::ItemKey key() const;

  keychain::UserKeychain& keychain_;
  std::string service_;
  std::string account_;
  std::optional<std::string> access_group_;
};

// A token in memory, shared between threads. Setting never fails.
class MemoryTokenStore final : public TokenStore {
 public:
  explicit MemoryTokenStore(std::optional<base::SecureString> value = std::nullopt)
      : value_(std::move(value)) {}

  asio::awaitable<std::optional<base::SecureString>> token() override;
  asio::awaitable<Expected<void>> setToken(std::optional<base::SecureString> token) override;

 private:
  std::mutex lock_;
  std::optional<base::SecureString> value_;
};

}  // namespace qv::browser_core
