#include "qv/browser_core/detail/state_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qv::browser_core::detail {
namespace {

constexpr int kTemporaryAttempts = 8;

base::UniqueFd open_folder(const std::filesystem::path& folder) {
  return base::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

QVError write_error(std::string_view name, int error) {
  return QVError(fmt::format("Unable to write {}: {}", name, std::strerror(error)));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `bytes` into the new file `temporary` of `dir` and moves it over `name`.
Expected<void> fill_and_rename(int dir, int fd, const std::string& temporary, std::string_view name,
                               std::string_view bytes) {
  base::UniqueFd file(fd);
  if (::fchmod(file.get(), kStateFileMode) != 0 || !write_all(file.get(), bytes) ||
      ::fdatasync(file.get()) != 0 || file.close() != 0) {
    return unexpected(write_error(name, errno));
  }
  if (::renameat(dir, temporary.c_str(), dir, std::string(name).c_str()) != 0) {
    return unexpected(write_error(name, errno));
  }
  return {};
}

}  // namespace

std::string random_temporary_name(std::string_view target) {
  std::array<unsigned char, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string name = fmt::format(".{}.", target);
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

std::optional<std::string> read_state_file(const std::filesystem::path& folder,
                                           std::string_view name) {
  const base::UniqueFd dir = open_folder(folder);
  if (!dir) return std::nullopt;
  // Non-blocking, so that a planted pipe cannot hold the reader at the open.
  const base::UniqueFd file(::openat(dir.get(), std::string(name).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxStateFileBytes) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(n));
    if (content.size() > kMaxStateFileBytes) return std::nullopt;  // grew while read
  }
}

Expected<void> write_state_file(const std::filesystem::path& folder, std::string_view name,
                                std::string_view bytes, const TemporaryName& temporary_name) {
  if (bytes.size() > kMaxStateFileBytes) {
    return unexpected(QVError(fmt::format("Unable to write {}: larger than 1 MiB.", name)));
  }
  const base::UniqueFd dir = open_folder(folder);
  if (!dir) return unexpected(write_error(name, errno));
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const std::string temporary = temporary_name(name);
    // O_EXCL never follows a link: a planted name is simply taken, and another one tried.
    const int fd = ::openat(dir.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStateFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unexpected(write_error(name, errno));
    }
    auto done = fill_and_rename(dir.get(), fd, temporary, name, bytes);
    if (!done) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return done;
  }
  return unexpected(write_error(name, EEXIST));
}

void remove_state_file(const std::filesystem::path& folder, std::string_view name) {
  const base::UniqueFd dir = open_folder(folder);
  if (dir) ::unlinkat(dir.get(), std::string(name).c_str(), 0);
}

Expected<base::UniqueFd> lock_state_file(const std::filesystem::path& folder,
                                         std::string_view name) {
  const QVError cannot_open("Unable to open shared settings.");
  const base::UniqueFd dir = open_folder(folder);
  if (!dir) return unexpected(cannot_open);
  const std::string file_name(name);
  base::UniqueFd lock(::openat(dir.get(), file_name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStateFileMode));
  if (lock) {
    // The umask must not take the group's access away.
    ::fchmod(lock.get(), kStateFileMode);
  } else if (errno == EEXIST) {
    lock.reset(
        ::openat(dir.get(), file_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  struct stat info {};
  if (!lock || ::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return unexpected(cannot_open);
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unexpected(QVError("Unable to lock shared settings."));
  }
  return lock;
}

}  // namespace qv::browser_core::detail
