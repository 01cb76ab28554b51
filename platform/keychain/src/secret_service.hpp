#pragma once

// The user's keychain in the Secret Service of the session bus, through libsecret. Blocking;
// used from the user keychain's worker thread only. Every call takes the worker's cancellable
// for the call: cancelled (the caller's time-out), it gives kNoAnswer.

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <span>

#include "qv/base/secure_buffer.hpp"
#include "qv/keychain/keychain.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::keychain {

class SecretServiceStore {
 public:
  // Whether the session bus has "org.freedesktop.secrets" or can start it. No session bus
  // (no address and no `$XDG_RUNTIME_DIR/bus`), or one that refuses the connection: false.
  Result<bool, Status> available(GCancellable* cancellable) const;

  // The item's data, or nothing when the Secret Service has no such item.
  Result<std::optional<base::SecureBuffer>, Status> find(const ItemKey& key,
                                                         GCancellable* cancellable) const;

  // Adds or replaces the item in the default collection.
  Result<void, Status> put(const ItemKey& key, const std::string& label,
                           std::span<const std::uint8_t> data, GCancellable* cancellable) const;

  // Deletes every item with this key; none counts as deleted.
  Result<void, Status> remove(const ItemKey& key, GCancellable* cancellable) const;
};

}  // namespace qv::keychain
