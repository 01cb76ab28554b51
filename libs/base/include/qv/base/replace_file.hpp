#pragma once

// Replacing a file of a folder atomically: the bytes go to a fresh temporary file beside it,
// which is renamed over the file, so a reader sees the old file or the new one, never half.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::base {

struct ReplaceOptions {
  // The new file's exact mode, whatever the umask.
  mode_t mode = 0600;
  // Whether the bytes reach the disk before the rename.
  bool sync = true;
  // The temporary file's name for a target name; by default "." + name + "." + 16 random hex
  // digits. A name that exists (a planted file or link) is skipped and another one tried.
  std::function<std::string(std::string_view name)> temporary_name = {};
};

// The step that failed, the system's error number and the path it concerns (the folder, the
// temporary file, or the target for the rename), so callers can keep texts of their own.
struct ReplaceFailure {
  enum class Step { opening_folder, creating, setting_mode, writing, syncing, closing, renaming };
  Step step;
  int error;
  std::filesystem::path path;

  // "<what> <path>: <system message>", e.g. "renaming onto /a/b: Permission denied".
  std::string text() const;
};

// Replaces `name` in the folder open as `folder`: the temporary file is created exclusively
// and never through a symbolic link (O_EXCL | O_NOFOLLOW), given `mode` by fchmod, filled,
// synced when asked, closed and renamed over `name`. Any failure removes the temporary file
// and leaves the old file whole. `name` is one file name; `folder_path` only names things in
// failures.
Result<void, ReplaceFailure> replace_file_at(int folder, const std::filesystem::path& folder_path,
                                             std::string_view name, std::string_view bytes,
                                             const ReplaceOptions& options = {});

// The same for a path: its folder is opened as it is named (links in it are followed; callers
// that must refuse them open the folder themselves).
Result<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                          const ReplaceOptions& options = {});

// "." + name + "." + 16 random hex digits.
std::string random_temporary_name(std::string_view name);

}  // namespace qv::base
