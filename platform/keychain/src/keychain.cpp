/*
 * Keeps each item in a file of its own, named by a hash of the item's key, inside one private
 * folder. put encodes the item, seals it when the keychain has a seal key and writes the file;
 * find runs the same steps backwards through decode_file. The presence of seal_key_, settled by
 * which open function was used, decides between plain and sealed files. remove needs only the file
 * name, so it works without the seal key.
 */
#include "qv/keychain/keychain.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "file_io.hpp"
#include "item_format.hpp"
#include "item_seal.hpp"
#include "qv/base/private_folder.hpp"

namespace qv::keychain {
namespace {

// The length prefix keeps the borders between texts in the hash: without it, "ab" then "c" would
// hash the same as "a" then "bc".
void append_hashed(EVP_MD_CTX* context, const std::string& text) {
  const auto size = static_cast<std::uint64_t>(text.size());
  std::array<unsigned char, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i) {
    // Most significant byte first: a size of 258 gives six zero bytes, then 1 and 2.
    length[i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
  }
  EVP_DigestUpdate(context, length.data(), length.size());
  EVP_DigestUpdate(context, text.data(), text.size());
}

// Hex SHA-256 of the key's three texts, each preceded by its length.
std::string key_digest(const ItemKey& key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  append_hashed(context, key.service);
  append_hashed(context, key.account);
  append_hashed(context, key.access_group);
  EVP_DigestFinal_ex(context, digest.data(), &digest_size);
  EVP_MD_CTX_free(context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digest_size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace

Result<Keychain, Status> Keychain::open(std::filesystem::path folder) {
  if (!base::prepare_private_folder(folder)) return unexpected(kUnsafeFolder);
  return Keychain(std::move(folder), std::nullopt);
}

Result<Keychain, Status> Keychain::open_sealed(std::filesystem::path folder,
                                               base::SecureBuffer seal_key) {
  // Tested before the folder is prepared, so a key of the wrong length leaves the disk alone.
  if (seal_key.size() != kSealKeyBytes) return unexpected(EINVAL);
  if (!base::prepare_private_folder(folder)) return unexpected(kUnsafeFolder);
  return Keychain(std::move(folder), std::move(seal_key));
}

Result<Item, Status> Keychain::decode_file(std::span<const std::uint8_t> bytes) const {
  if (!seal_key_) {
    auto item = decode_item(bytes);
    if (!item) return unexpected(kBadItem);
    return std::move(*item);
  }
  // A plain item in a sealed keychain ends here as kBadItem, since its magic is not the sealed
  // one.
  auto opened = open_item(seal_key_->span(), bytes);
  if (!opened) return unexpected(kBadItem);
  auto item = decode_item(opened->span());
  if (!item) return unexpected(kBadItem);
  return std::move(*item);
}

// Hashing gives a name of 64 hex digits and ".item", so slashes or long texts in a key cannot
// shape the path.
std::filesystem::path Keychain::item_path(const ItemKey& key) const {
  return folder_ / (key_digest(key) + ".item");
}

Result<Item, Status> Keychain::find(const ItemKey& key) const {
  // With O_NOFOLLOW a symbolic link in the item's place makes the open fail instead of leading to
  // another file.
  Descriptor fd(::open(item_path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(errno == ENOENT ? kItemNotFound : last_error());
  auto bytes = read_private(fd.get(), kMaxItemBytes + kSealOverheadBytes);
  if (!bytes) return unexpected(bytes.error());
  auto item = decode_file(bytes->span());
  // The file name is not part of the sealed bytes, so a file moved to another item's name still
  // opens; comparing the stored key catches it.
  if (item && item->key != key) return unexpected(kBadItem);
  return item;
}

Result<void, Status> Keychain::put(const Item& item) const {
  auto bytes = encode_item(item);
  // What could not be read back is not written.
  if (bytes.size() > kMaxItemBytes) return unexpected(EFBIG);
  if (seal_key_) {
    auto sealed = seal_item(seal_key_->span(), bytes.span());
    if (!sealed) return unexpected(EIO);
    bytes = std::move(*sealed);
  }
  const Status written = write_atomically(item_path(item.key), bytes.span());
  if (written != kSuccess) return unexpected(written);
  return {};
}

Result<void, Status> Keychain::remove(const ItemKey& key) const {
  if (::unlink(item_path(key).c_str()) != 0) {
    return unexpected(errno == ENOENT ? kItemNotFound : last_error());
  }
  // The file is already gone here, so an error from this step does not mean that the item is still
  // present.
  const Status synced = sync_folder(folder_);
  if (synced != kSuccess) return unexpected(synced);
  return {};
}

}  // namespace qv::keychain
