#pragma once

// Whole-file reads and writes of the tunnel network's small text files. Errors are the
// operation, the path and the system's text.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::netext::network {

// "<doing> <path>: <the system's text for errno>".
std::string file_error(std::string_view doing, const std::filesystem::path& path);

// The file's text, or none when it does not exist.
Result<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

// Overwrites the file's content in place (creating it 0644 when missing): a bind-mounted file
// such as resolv.conf under `ip netns exec` cannot be replaced by rename.
Result<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view text);

// Replaces the file with a new one of this text and mode: a temporary file beside it, fsync,
// rename and fsync of the folder, so a reader sees the old text or the new one.
Result<void, std::string> replace_atomically(const std::filesystem::path& path,
                                             std::string_view text, mode_t mode);

}  // namespace qv::netext::network
