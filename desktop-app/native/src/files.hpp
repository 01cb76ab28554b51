#pragma once

// The user's configuration folder and the atomic writes of the files kept there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::desktop_native {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none without either.
std::optional<std::filesystem::path> config_home();

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// Writes `bytes` to a temporary file beside `file`, synced, then renames it over `file`, so a
// reader sees the old file or the new one. Missing folders are made 0700. The system's
// message on failure.
Result<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                std::string_view bytes, mode_t mode);

}  // namespace qv::desktop_native
