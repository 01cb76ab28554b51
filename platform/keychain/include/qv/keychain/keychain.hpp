#pragma once

// A keychain of generic-password items kept in one root-only folder (the folder 0700, each
// item a 0600 file). An item is found by its service, account and access group; it also
// carries a label and its secret data. Writes are atomic: a temporary file beside the item,
// synced, then renamed over it, so a reader sees the old item or the new one, never a mix,
// and a failed write leaves the old item in place.
//
// Item file names are a hash of the item's key, so no outside text ever becomes a path.
// Secrets are held in wiping buffers and never logged. A sealed keychain (the user's store
// where no Secret Service runs) keeps each item file encrypted and authenticated under a key
// kept elsewhere.
//
// Threads: a Keychain is an immutable handle to its folder; every operation may be called
// from any thread. Concurrent writers of one item: the last rename wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

namespace qv::keychain {

// The keychain's status numbers: 0 success, a positive errno of a failing system call, or
// one of the keychain's own negative numbers below.
using Status = int;
inline constexpr Status kSuccess = 0;
inline constexpr Status kItemNotFound = -1;
inline constexpr Status kBadItem = -2;       // an item file that does not read as an item,
                                             // or one of another user
inline constexpr Status kUnsafeFolder = -3;  // the folder is not a directory owned by us

struct ItemKey {
  std::string service;
  std::string account;
  std::string access_group;
  friend bool operator==(const ItemKey&, const ItemKey&) = default;
};

struct Item {
  ItemKey key;
  std::string label;
  base::SecureBuffer data;
};

class Keychain {
 public:
  // Opens the folder, making it (0700) when it is missing and making it 0700 when it is not.
  // Fails with kUnsafeFolder when it is not a directory of this user or a symbolic link lies
  // on its path.
  static Result<Keychain, Status> open(std::filesystem::path folder);

  // The same over item files sealed with AES-256-GCM under the 32-byte `seal_key`: a file
  // that does not open under it (one changed byte, another key) is kBadItem.
  static Result<Keychain, Status> open_sealed(std::filesystem::path folder,
                                              base::SecureBuffer seal_key);

  // The item with this key, or kItemNotFound.
  Result<Item, Status> find(const ItemKey& key) const;

  // Adds the item, or replaces the one with the same key in one atomic step. An item whose
  // file would pass the size a find accepts is refused with EFBIG.
  Result<void, Status> put(const Item& item) const;

  // Deletes the item with this key, or kItemNotFound.
  Result<void, Status> remove(const ItemKey& key) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  Keychain(std::filesystem::path folder, std::optional<base::SecureBuffer> seal_key)
      : folder_(std::move(folder)), seal_key_(std::move(seal_key)) {}
  std::filesystem::path item_path(const ItemKey& key) const;
  Result<Item, Status> decode_file(std::span<const std::uint8_t> bytes) const;

  std::filesystem::path folder_;
  std::optional<base::SecureBuffer> seal_key_;
};

}  // namespace qv::keychain
