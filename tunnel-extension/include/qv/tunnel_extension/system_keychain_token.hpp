#pragma once

// The tunnel extension's own copy of the user's sign-in token: one generic-password item in
// the System keychain (a root-only keychain folder), so that the VPN core can connect when
// the system starts the tunnel without the desktop app.
//
// Keychain failures are never raised: `store` and `remove` report through the log (target
// "token"), `read` through an absent result. The token itself is never logged.
//
// Threads: keeps no state in memory and takes no lock; every operation may be called from
// any thread. Replacing the item is one atomic rename, so a reader sees the old token or the
// new one, never none.

#include <filesystem>
#include <optional>
#include <string_view>

#include "qv/base/secure_buffer.hpp"
#include "qv/keychain/keychain.hpp"

namespace qv::tunnel_extension {

class SystemKeychainToken {
 public:
  // `folder`: the System keychain's folder, e.g. "/var/lib/quorvel/keychain".
  explicit SystemKeychainToken(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Keeps the token (its UTF-8 bytes). An empty token, or the one already kept, changes
  // nothing. A failing write leaves the old token in place.
  void store(std::string_view token) const;

  // The token's bytes; none when there is no item or it cannot be read.
  std::optional<base::SecureBuffer> read() const;

  // Forgets the token.
  void remove() const;

 private:
  std::optional<keychain::Keychain> keychain() const;
  static keychain::ItemKey query();

  std::filesystem::path folder_;
};

}  // namespace qv::tunnel_extension
