#pragma once

// The user's keychain without a Secret Service: a sealed Keychain folder and its key file.
// Blocking; used from the user keychain's worker thread only.

#include <optional>

#include "qv/base/secure_buffer.hpp"
#include "qv/keychain/keychain.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::keychain {

class SealedFiles {
 public:
  explicit SealedFiles(SealedFilesPlace place) : place_(std::move(place)) {}

  // The item's data; nothing when it is absent, also when the key file is gone (whatever was
  // sealed under it is lost with it).
  Result<std::optional<base::SecureBuffer>, Status> find(const ItemKey& key) const;

  // Seals the item under the key. Without a key file a new key is made, and the item files
  // sealed under the lost one, unreadable for good, are deleted first.
  Result<void, Status> put(const ItemKey& key, const std::string& label,
                           std::span<const std::uint8_t> data) const;

  // Deletes the item's file; an absent one counts as deleted.
  Result<void, Status> remove(const ItemKey& key) const;

 private:
  // The key, or nothing when there is no key file (or it holds no key).
  Result<std::optional<base::SecureBuffer>, Status> read_key() const;
  Result<base::SecureBuffer, Status> read_or_make_key() const;

  SealedFilesPlace place_;
};

// A Keychain status as one of the user keychain's: errno values move below kSystemFailureBase.
Status user_status(Status status);

}  // namespace qv::keychain
