#pragma once

// The browser proxy's private identity file "identity.json": the sign-in token, the device
// proof key and the lease keys by nonce. Every operation reads the file afresh under the
// object's lock; a file that is missing or does not decode counts as empty. Writes go to a
// ".identity-<UUID>" file made exclusively with mode 0600, are flushed and renamed into
// place; the temporary file never stays behind.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/error.hpp"
#include "qv/browser_core/proof_key.hpp"

namespace qv::browser_core {

inline constexpr const char* kIdentityFolder = "/var/lib/quorvel/browser-proxy";

// Shared by reference; every operation is safe from any thread.
class BrowserIdentity {
 public:
  BrowserIdentity(std::filesystem::path file, bool preferEnclave);

  // The identity in `folder` (the daemon's private folder by default): the folder is made
  // or narrowed to 0700 first; one reached through a symbolic link or owned by another user
  // than this process's is refused, and then there is no identity.
  static std::shared_ptr<BrowserIdentity> inOwnContainer(
      const std::filesystem::path& folder = kIdentityFolder);

  const std::filesystem::path& file() const { return file_; }

  // None when the file counts as empty or holds no token. Never fails.
  std::optional<base::SecureString> token();
  // None removes the token.
  Expected<void> setToken(const std::optional<base::SecureString>& token);
  // The stored device key, or a new one stored first. A stored key that does not rebuild
  // fails every time and is kept.
  Expected<ProofKey> deviceKey();
  // The same for the lease key of `nonce`.
  Expected<ProofKey> leaseKey(const std::string& nonce);
  // Writes only when an entry went; a write failure is swallowed.
  void dropLeaseKey(const std::string& nonce);
  // Keeps only the lease keys named in `nonces`; writes only when the count changed.
  void retainLeaseKeys(const std::set<std::string>& nonces);
  // Deletes the file; every failure is ignored.
  void erase();

 private:
  struct StoredKey;
  struct Contents;

  Contents read() const;
  Expected<void> write(const Contents& contents) const;
  Expected<ProofKey> stored_or_new(std::optional<std::string> nonce);

  const std::filesystem::path file_;
  const bool preferEnclave_;
  std::mutex lock_;
};

}  // namespace qv::browser_core
