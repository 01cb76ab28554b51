/*
 * Checks names, prepares the notify folder and posts by replacing a file in it. A post goes
 * through these in that order and returns the first failure as text, so an invalid name touches
 * nothing on the disk.
 */
#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/base/replace_file.hpp"
#include "qv/base/unique_fd.hpp"
#include "qv/notify/notify.hpp"

namespace qv::notify {
namespace {

// Reads errno, so call it directly after the failing call, before anything else can change it.
std::string system_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), ::strerror(errno));
}

}  // namespace

bool valid_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 200;
}

Result<void, std::string> prepare_folder(const std::filesystem::path& folder) {
  // mkdir is subject to the umask: with 022 the group would get 5 instead of 7 and could not
  // write, hence the fchmod below.
  if (::mkdir(folder.c_str(), 02770) == 0) {
    // The mode is exact whatever the umask.
    base::UniqueFd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), 02770) != 0) return unexpected(system_text("making", folder));
    return {};
  }
  // EEXIST also covers another process making the folder first. lstat then looks at the entry
  // itself, so a link to a folder is reported as not a folder.
  if (errno != EEXIST) return unexpected(system_text("making", folder));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return unexpected(system_text("reading", folder));
  if (!S_ISDIR(info.st_mode)) return unexpected(fmt::format("{} is not a folder", folder.string()));
  return {};
}

Result<void, std::string> post(const std::filesystem::path& folder, std::string_view name) {
  if (!valid_name(name)) return unexpected(fmt::format("not a notification name: {}", name));
  if (auto prepared = prepare_folder(folder); !prepared) return prepared;
  // Everything below happens inside the folder opened here, never through a link.
  base::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return unexpected(system_text("opening", folder));
  // The file carries no data: nothing to bring to the disk.
  auto posted = base::replace_file_at(at.get(), folder, name, {}, {.mode = 0660, .sync = false});
  if (!posted) {
    return unexpected(
        fmt::format("posting {}: {}", (folder / name).string(), ::strerror(posted.error().error)));
  }
  return {};
}

}  // namespace qv::notify
