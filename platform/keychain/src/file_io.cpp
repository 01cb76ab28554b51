/*
 * Reads and replaces whole files with plain system calls and hands failures back as a status. A
 * write runs through write_all into a temporary file, then a rename, then sync_folder. The errno
 * is taken right after the failing call, before cleanup such as unlink can change it.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace qv::keychain {
namespace {

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return kSuccess;
}

}  // namespace

Result<base::SecureBuffer, Status> read_private(int fd, std::size_t max_bytes) {
  struct stat info {};
  // Asks the open descriptor, not a path, so the checks hold for the very file that is read below.
  if (::fstat(fd, &info) != 0) return unexpected(last_error());
  // A file another user planted is not ours to trust.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      static_cast<std::size_t>(info.st_size) > max_bytes) {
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

Status write_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // The temporary lies in the target's folder because a rename is atomic only within one file
  // system.
  std::string temporary = target.string() + ".XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  Status status = ::fchmod(fd.get(), 0600) == 0 ? kSuccess : last_error();
  if (status == kSuccess) status = write_all(fd.get(), bytes);
  if (status == kSuccess && ::fsync(fd.get()) != 0) status = last_error();
  // Closed by hand because close can report a late write error; an earlier error takes precedence.
  const Status closed = fd.close() == 0 ? kSuccess : last_error();
  if (status == kSuccess) status = closed;
  if (status == kSuccess && ::rename(temporary.c_str(), target.c_str()) != 0) {
    status = last_error();
  }
  if (status != kSuccess) {
    ::unlink(temporary.c_str());
    return status;
  }
  return sync_folder(target.parent_path());
}

Status sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  return ::fsync(fd.get()) == 0 ? kSuccess : last_error();
}

}  // namespace qv::keychain
