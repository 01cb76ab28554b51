#pragma once

// Folders and files only this process's user may touch: the root service's state, keychain
// and socket folders. Nothing on their paths may be a symbolic link, so nobody who could
// once write to a parent can redirect the service's reads and writes elsewhere.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qv/base/result.hpp"

namespace qv::base {

// Makes `folder` a folder of the effective user with exactly `mode`: missing parents are made
// (0755), the folder itself with `mode`; an existing folder is tightened or loosened to `mode`.
// Fails with a text naming the path when a component is a symbolic link or not a folder, or
// when the folder belongs to another user.
Result<void, std::string> prepare_private_folder(const std::filesystem::path& folder,
                                                 mode_t mode = 0700);

// Opens an existing file of a private folder for reading, never through a symbolic link:
// nothing when it is missing; a failure when it is not a regular file or belongs to another
// user. A file others may read is made 0600 first. The caller closes the descriptor.
Result<std::optional<int>, std::string> open_private_file(const std::filesystem::path& file);

}  // namespace qv::base
