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

#include "item_format.hpp"
#include "qv/base/private_folder.hpp"

namespace qv::keychain {
namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; the errno of a failing close.
  Status close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? kSuccess : errno;
  }

 private:
  int fd_;
};

Status last_error() {
  return errno != 0 ? errno : EIO;
}

void append_hashed(EVP_MD_CTX* context, const std::string& text) {
  const auto size = static_cast<std::uint64_t>(text.size());
  std::array<unsigned char, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i) {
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

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return kSuccess;
}

Result<base::SecureBuffer, Status> read_all(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(last_error());
  // An item another user planted is not ours to trust.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      static_cast<std::size_t>(info.st_size) > kMaxItemBytes) {
    return unexpected(kBadItem);
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return unexpected(last_error());
  base::SecureBuffer bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(last_error());
    if (got == 0) return unexpected(kBadItem);  // shrank while read
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Makes a rename or unlink in the folder durable.
Status sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  return ::fsync(fd.get()) == 0 ? kSuccess : last_error();
}

}  // namespace

Result<Keychain, Status> Keychain::open(std::filesystem::path folder) {
  if (!base::prepare_private_folder(folder)) return unexpected(kUnsafeFolder);
  return Keychain(std::move(folder));
}

std::filesystem::path Keychain::item_path(const ItemKey& key) const {
  return folder_ / (key_digest(key) + ".item");
}

Result<Item, Status> Keychain::find(const ItemKey& key) const {
  Descriptor fd(::open(item_path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(errno == ENOENT ? kItemNotFound : last_error());
  auto bytes = read_all(fd.get());
  if (!bytes) return unexpected(bytes.error());
  auto item = decode_item(bytes->span());
  if (!item || item->key != key) return unexpected(kBadItem);
  return std::move(*item);
}

Result<void, Status> Keychain::put(const Item& item) const {
  const auto target = item_path(item.key);
  std::string temporary = target.string() + ".XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return unexpected(last_error());
  const auto bytes = encode_item(item);
  Status status = ::fchmod(fd.get(), 0600) == 0 ? kSuccess : last_error();
  if (status == kSuccess) status = write_all(fd.get(), bytes.span());
  if (status == kSuccess && ::fsync(fd.get()) != 0) status = last_error();
  const Status closed = fd.close();
  if (status == kSuccess) status = closed;
  if (status == kSuccess && ::rename(temporary.c_str(), target.c_str()) != 0) {
    status = last_error();
  }
  if (status != kSuccess) {
    ::unlink(temporary.c_str());
    return unexpected(status);
  }
  const Status synced = sync_folder(folder_);
  if (synced != kSuccess) return unexpected(synced);
  return {};
}

Result<void, Status> Keychain::remove(const ItemKey& key) const {
  if (::unlink(item_path(key).c_str()) != 0) {
    return unexpected(errno == ENOENT ? kItemNotFound : last_error());
  }
  const Status synced = sync_folder(folder_);
  if (synced != kSuccess) return unexpected(synced);
  return {};
}

}  // namespace qv::keychain
