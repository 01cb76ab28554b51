/*
 * Reads and writes whole files through plain descriptors, retrying reads and writes that a signal
 * interrupts and turning failures into text from errno. The two writers differ in what a failure
 * leaves: one works on the target itself, so old and new text can be mixed, while the other
 * touches the target only by its rename.
 */
#include "file_text.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::netext::network {
namespace {

// Writes all of `text`; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  // One write may take only part of the text, so the next starts where it stopped.
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// errno is read here, so call this before close, unlink or anything else that may change it.
std::string file_error(std::string_view doing, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", doing, path.string(), std::strerror(errno));
}

Result<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return qv::unexpected(file_error("reading", path));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = file_error("reading", path);
      ::close(fd);
      return qv::unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

Result<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return qv::unexpected(file_error("writing", path));
  // Cut only after writing: 10 bytes over an old 25 leave 15 stale ones, which ftruncate drops.
  const bool done = write_all(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  auto error = done ? std::string() : file_error("writing", path);
  ::close(fd);
  if (!done) return qv::unexpected(std::move(error));
  return {};
}

Result<void, std::string> replace_atomically(const std::filesystem::path& path,
                                             std::string_view text, mode_t mode) {
  // Beside the target, so that the rename stays within one file system.
  const auto temporary = std::filesystem::path(path.string() + ".new");
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return qv::unexpected(file_error("writing", temporary));
  // The umask narrows the mode given to open, and a leftover temporary file keeps its old one, so
  // fchmod sets it. The data is synced before the rename makes it visible.
  const bool done = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  auto error = done ? std::string() : file_error("writing", temporary);
  ::close(fd);
  if (!done || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (done) error = file_error("replacing", path);
    ::unlink(temporary.c_str());
    return qv::unexpected(std::move(error));
  }
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that can't be opened or synced is no failure.
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

}  // namespace qv::netext::network
