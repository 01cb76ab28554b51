#pragma once

#include <filesystem>
#include <string>

#include "qv/base/result.hpp"

namespace qv::local_service {

// A new private folder under the system's temporary folder.
Result<std::filesystem::path, std::string> make_temp_state_dir();

// Writes `text` over the file, created with `mode` (e.g. 0600 for keys).
Result<void, std::string> write_state_file(const std::filesystem::path& path,
                                           const std::string& text, unsigned mode);

}  // namespace qv::local_service
