/*
 * Runs a sealed Keychain whose key lies in a separate file, and creates that key on the first put.
 * Each call reads the key file again and opens the store anew, so no key stays in the object. find
 * treats a missing key as a missing item and creates nothing; only put goes through
 * read_or_make_key, which may delete old item files. Errors pass through user_status before they
 * reach the caller, except those already in its form.
 */
#include "sealed_files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_io.hpp"
#include "item_seal.hpp"
#include "qv/base/private_folder.hpp"

namespace qv::keychain {
namespace {

// Read errno before any other call can change it; a zero becomes EIO, so a failure is not reported
// as errno 0.
Status errno_status() {
  return system_failure(errno != 0 ? errno : EIO);
}

// Deletes the item files of the folder (those of a lost key).
Result<void, Status> remove_items(const std::filesystem::path& folder) {
  std::error_code error;
  // The error_code forms do not throw; a failed step sets error, which ends the loop and is judged
  // below it.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".item") continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return unexpected(errno_status());
  }
  // A folder that does not exist holds no items, so it counts as cleared.
  if (error && error != std::errc::no_such_file_or_directory) {
    return unexpected(system_failure(error.value()));
  }
  return {};
}

}  // namespace

Status user_status(Status status) {
  if (status > 0) return system_failure(status);
  if (status == kItemNotFound) return kUserItemAbsent;
  return status;
}

Result<std::optional<base::SecureBuffer>, Status> SealedFiles::read_key() const {
  auto opened = base::open_private_file(place_.key_file);
  if (!opened) return unexpected(kUnsafeFolder);
  if (!*opened) return std::optional<base::SecureBuffer>();
  Descriptor fd(**opened);
  auto key = read_private(fd.get(), kSealKeyBytes);
  // kBadItem falls through to the next test, while other read failures must stay errors: an empty
  // result makes read_or_make_key delete the item files, which a passing read error must not
  // cause.
  if (!key && key.error() != kBadItem) return unexpected(user_status(key.error()));
  // A file that holds no key (too short, too long) is no key at all.
  if (!key || key->size() != kSealKeyBytes) return std::optional<base::SecureBuffer>();
  return std::optional<base::SecureBuffer>(std::move(*key));
}

Result<base::SecureBuffer, Status> SealedFiles::read_or_make_key() const {
  if (!base::prepare_private_folder(place_.key_file.parent_path())) {
    return unexpected(kUnsafeFolder);
  }
  auto key = read_key();
  if (!key) return unexpected(key.error());
  if (*key) return std::move(**key);
  // Clearing comes before the new key is written. In the other order, an interruption in between
  // would leave old files beside a valid key, and later puts would find that key and never clear
  // them.
  auto cleared = remove_items(place_.folder);
  if (!cleared) return unexpected(cleared.error());
  base::SecureBuffer made(kSealKeyBytes);
  if (RAND_bytes(made.data(), static_cast<int>(made.size())) != 1) {
    return unexpected(system_failure(EIO));
  }
  // The key is handed out only once it is written; otherwise an item could be sealed under a key
  // that is stored nowhere.
  const Status written = write_atomically(place_.key_file, made.span());
  if (written != kSuccess) return unexpected(user_status(written));
  return made;
}

Result<std::optional<base::SecureBuffer>, Status> SealedFiles::find(const ItemKey& key) const {
  using Found = std::optional<base::SecureBuffer>;
  auto seal_key = read_key();
  if (!seal_key) return unexpected(seal_key.error());
  if (!*seal_key) return Found();
  auto store = Keychain::open_sealed(place_.folder, std::move(**seal_key));
  if (!store) return unexpected(user_status(store.error()));
  auto item = store->find(key);
  if (!item && item.error() == kItemNotFound) return Found();
  if (!item) return unexpected(user_status(item.error()));
  return Found(std::move(item->data));
}

Result<void, Status> SealedFiles::put(const ItemKey& key, const std::string& label,
                                      std::span<const std::uint8_t> data) const {
  auto seal_key = read_or_make_key();
  if (!seal_key) return unexpected(seal_key.error());
  auto store = Keychain::open_sealed(place_.folder, std::move(*seal_key));
  if (!store) return unexpected(user_status(store.error()));
  auto stored = store->put(Item{.key = key, .label = label, .data = data});
  if (!stored) return unexpected(user_status(stored.error()));
  return {};
}

Result<void, Status> SealedFiles::remove(const ItemKey& key) const {
  // No folder yet: nothing to delete, and nothing is made for it.
  std::error_code error;
  if (!std::filesystem::exists(place_.folder, error)) return {};
  // Opened without the seal key, because deleting needs only the file name; an item can thus be
  // removed even when its key is lost.
  auto store = Keychain::open(place_.folder);
  if (!store) return unexpected(user_status(store.error()));
  auto removed = store->remove(key);
  if (!removed && removed.error() != kItemNotFound) {
    return unexpected(user_status(removed.error()));
  }
  return {};
}

}  // namespace qv::keychain
