/*
 * Prepares the folder that the root process and the members of a group share. Root creates the
 * folder and its two subfolders and sets their owner and mode; other users only check that they
 * can open them. Folders are reached through open descriptors, so each step acts on the folder
 * that was opened, even if its name is replaced meanwhile.
 */
#include "qv/browser_core/group_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qv/base/unique_fd.hpp"

namespace qv::browser_core {
namespace {

// Owner and group have full access and others none. The leading 2 is the set-group-ID bit, which
// makes new entries take the folder's group.
constexpr mode_t kGroupFolderMode = 02770;

QVError system_error(std::string_view what, const std::filesystem::path& path, int error) {
  return QVError(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

// Opens `name` below `parent` (or the path itself when `parent` is -1) as a folder, making it
// when missing; a symbolic link is refused.
Expected<base::UniqueFd> open_or_make(int parent, const std::filesystem::path& path,
                                      const std::string& name) {
  const char* at = parent < 0 ? path.c_str() : name.c_str();
  const int dir = parent < 0 ? AT_FDCWD : parent;
  // A new folder starts closed to the group and is opened up by own(). One that already exists is
  // fine, so a restart succeeds.
  if (::mkdirat(dir, at, 0700) != 0 && errno != EEXIST) {
    return unexpected(system_error("Unable to make", path, errno));
  }
  base::UniqueFd fd(::openat(dir, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(system_error("Unable to open", path, errno));
  return fd;
}

// Also runs on folders that already existed, so a changed owner or mode is put right at each start
// as root.
Expected<void> own(int fd, const std::filesystem::path& path, gid_t gid) {
  if (::fchown(fd, 0, gid) != 0 || ::fchmod(fd, kGroupFolderMode) != 0) {
    return unexpected(system_error("Unable to set the owner of", path, errno));
  }
  return {};
}

Expected<void> make_as_root(const GroupFolder& folder) {
  std::error_code ignored;
  // An error here can be ignored: if the parent is missing, making the root folder below fails and
  // reports it.
  std::filesystem::create_directories(folder.root.parent_path(), ignored);
  auto root = open_or_make(-1, folder.root, {});
  if (!root) return unexpected(root.error());
  if (auto owned = own(root->get(), folder.root, folder.gid); !owned) return owned;
  for (const char* sub : {"state", "notify"}) {
    // The subfolder is made relative to the open root. The full path serves for error messages.
    auto fd = open_or_make(root->get(), folder.root / sub, sub);
    if (!fd) return unexpected(fd.error());
    if (auto owned = own(fd->get(), folder.root / sub, folder.gid); !owned) return owned;
  }
  return {};
}

Expected<void> check_as_member(const GroupFolder& folder) {
  for (const auto& path : {folder.root, folder.state(), folder.notify()}) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The descriptor closes at the end of the round, since opening was the whole test.
    if (fd) continue;
    if (errno == ENOENT) {
      return unexpected(QVError(fmt::format(
          "The shared folder {} is missing: the browser proxy makes it when it starts as root.",
          path.string())));
    }
    if (errno == EACCES) {
      return unexpected(
          QVError(fmt::format("No access to {}: the user must be a member of the group \"{}\".",
                              path.string(), kProductGroup)));
    }
    return unexpected(system_error("Unable to open", path, errno));
  }
  return {};
}

}  // namespace

Expected<gid_t> product_group_id(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // No error with a null result means that the group does not exist. A failed lookup gets the same
  // message.
  if (error != 0 || found == nullptr) {
    return unexpected(QVError(fmt::format(
        "The group \"{}\" does not exist on this machine: add it (groupadd --system {}) and add "
        "the users of browser protection to it.",
        name, name)));
  }
  // The id is a plain number, so it outlives the buffer that holds the entry's texts.
  return found->gr_gid;
}

Expected<void> prepare_group_folder(const GroupFolder& folder) {
  return ::geteuid() == 0 ? make_as_root(folder) : check_as_member(folder);
}

}  // namespace qv::browser_core
