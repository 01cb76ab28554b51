/*
 * Reads, replaces, removes and locks small files in a folder that other programs can write to as
 * well. Each operation first opens the folder and then works relative to that descriptor, so
 * swapping the folder's path midway does not redirect it. Reads and locks accept regular files
 * only, and contents are bounded in size both ways. Locking is advisory and separate: the caller
 * must take the lock around its own reads and writes.
 */
#include "qv/browser_core/detail/state_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qv::browser_core::detail {
namespace {

// O_NOFOLLOW refuses a symbolic link as the last path component; links earlier in the path are
// still followed.
base::UniqueFd open_folder(const std::filesystem::path& folder) {
  return base::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

QVError write_error(std::string_view name, int error) {
  return QVError(fmt::format("Unable to write {}: {}", name, std::strerror(error)));
}

}  // namespace

std::optional<std::string> read_state_file(const std::filesystem::path& folder,
                                           std::string_view name) {
  const base::UniqueFd dir = open_folder(folder);
  if (!dir) return std::nullopt;
  // Non-blocking, so that a planted pipe cannot hold the reader at the open.
  const base::UniqueFd file(::openat(dir.get(), std::string(name).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // The checks use the open descriptor, not the name, so they describe the very file that is read
  // below.
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxStateFileBytes) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 16384> buffer{};
  while (true) {
    // A read may return less than the buffer holds, so only a zero marks the end; an interrupted
    // read is repeated.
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
  // The same bound as in read_state_file, so a file it would refuse is not written. Exactly
  // kMaxStateFileBytes passes in both.
  if (bytes.size() > kMaxStateFileBytes) {
    return unexpected(QVError(fmt::format("Unable to write {}: larger than 1 MiB.", name)));
  }
  const base::UniqueFd dir = open_folder(folder);
  if (!dir) return unexpected(write_error(name, errno));
  auto written = base::replace_file_at(
      dir.get(), folder, name, bytes,
      {.mode = kStateFileMode, .sync = true, .temporary_name = temporary_name});
  if (!written) return unexpected(write_error(name, written.error().error));
  return {};
}

void remove_state_file(const std::filesystem::path& folder, std::string_view name) {
  const base::UniqueFd dir = open_folder(folder);
  // A missing folder or file is no error here: the file is gone either way.
  if (dir) ::unlinkat(dir.get(), std::string(name).c_str(), 0);
}

// The returned descriptor is the lock: it lasts until the descriptor is closed, so the caller must
// keep it for as long as it works. The file stays behind for the next user.
Expected<base::UniqueFd> lock_state_file(const std::filesystem::path& folder,
                                         std::string_view name) {
  const QVError cannot_open("Unable to open shared settings.");
  const base::UniqueFd dir = open_folder(folder);
  if (!dir) return unexpected(cannot_open);
  const std::string file_name(name);
  // O_EXCL tells creating from opening. Only the creator sets the mode, since another user of the
  // group may not change a file it does not own.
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
  // Tried again and again until the bound: another user of the group may hold it for ever.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // Each round tries first and checks the deadline after, so there is at least one attempt. The
  // sleep blocks the calling thread, for about kLockWait at most.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unexpected(QVError("Unable to lock shared settings."));
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(QVError("Unable to lock shared settings: another program holds them."));
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  return lock;
}

}  // namespace qv::browser_core::detail
