/*
 * Prepares a folder that belongs to the process's effective user with an exact mode, and opens
 * files that must belong to that user too. Both check and change permissions through an open
 * descriptor, so a path swapped in between cannot redirect them. Failures come back as ready-made
 * text with the path in it.
 */
#include "qv/base/private_folder.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "qv/base/unique_fd.hpp"

namespace qv::base {
namespace {

// Reads errno, so call it before anything else can change it.
std::string system_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

using Fd = UniqueFd;

// Why `name` in the folder `at` could not be opened as a folder.
std::string not_a_folder(int at, const char* name, const std::filesystem::path& path) {
  // fstatat may overwrite errno. When the entry turns out to be a folder after all, the error of
  // the failed open is the one to report.
  const int error = errno;
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return fmt::format("{} is a symbolic link", path.string());
    if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a folder", path.string());
  }
  errno = error;
  return system_text("opening", path);
}

std::string belongs_to_another_user(const std::filesystem::path& path, const struct stat& info) {
  return fmt::format("{} belongs to another user (uid {})", path.string(), info.st_uid);
}

}  // namespace

Result<void, std::string> prepare_private_folder(const std::filesystem::path& folder, mode_t mode) {
  // Normalising resolves ".." by text before the walk. "/a/b/" ends in an empty part, which the
  // loop below leaves out.
  const auto path = std::filesystem::absolute(folder).lexically_normal();
  // Each component is opened below the one before it without following links, so what is
  // checked is what is used.
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return unexpected(system_text("opening", "/"));
  std::filesystem::path walked = path.root_path();
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    walked /= names[i];
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(at.get(), name, kFlags);
    if (next < 0 && errno == ENOENT) {
      // With only /a present, preparing /a/b/c makes b with 0755 and c with `mode`, both reduced
      // by the umask; the fchmod at the end corrects c.
      const mode_t made = i + 1 == names.size() ? mode : 0755;
      // EEXIST means that another process made the entry first; the second open then judges it
      // like one that was there from the start.
      if (::mkdirat(at.get(), name, made) != 0 && errno != EEXIST) {
        return unexpected(system_text("creating", walked));
      }
      next = ::openat(at.get(), name, kFlags);
    }
    if (next < 0) return unexpected(not_a_folder(at.get(), name, walked));
    at.reset(next);
  }
  // fchmod does not work on an O_PATH descriptor, so the folder is opened again through ".",
  // without walking the path anew.
  Fd opened(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0) {
    return unexpected(system_text("reading", path));
  }
  if (info.st_uid != ::geteuid()) return unexpected(belongs_to_another_user(path, info));
  // Compares all the mode bits, so a folder that is stricter than `mode` is changed as well.
  if ((info.st_mode & 07777) != mode && ::fchmod(opened.get(), mode) != 0) {
    return unexpected(system_text("protecting", path));
  }
  return {};
}

Result<std::optional<int>, std::string> open_private_file(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked
  // afterwards.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A file that does not exist is a success without a descriptor.
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return unexpected(fmt::format("{} is a symbolic link", file.string()));
    return unexpected(system_text("opening", file));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(system_text("reading", file));
  if (!S_ISREG(info.st_mode)) return unexpected(fmt::format("{} is not a file", file.string()));
  if (info.st_uid != ::geteuid()) return unexpected(belongs_to_another_user(file, info));
  // 0640 becomes 0600, while 0400 gives group and others nothing and stays as it is.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return unexpected(system_text("protecting", file));
  }
  // From here on the caller must close the descriptor.
  return std::optional<int>(fd.release());
}

}  // namespace qv::base
