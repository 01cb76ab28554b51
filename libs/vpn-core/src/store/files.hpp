#pragma once

// Whole-file reads and replacing writes for the store, with the system's error texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::vpn_core::store_files {

// The whole file as UTF-8 text; nothing when the file does not exist. Any other failure,
// including text that is not UTF-8, gives its text.
Result<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

// Writes `text` to a fresh temporary file beside `path` (0600, created exclusively, never
// through a symbolic link) and renames that over `path`. Gives the first failure; after one,
// `path` is as it was and the temporary file is gone.
Result<void, std::string> replace_text(const std::filesystem::path& path, std::string_view text);

// Removes the file at `path`; a missing file counts as removed.
Result<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace qv::vpn_core::store_files
