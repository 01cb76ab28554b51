#pragma once

// Defaults domains: the property list $XDG_CONFIG_HOME/<domain>.plist of each domain.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop_native {

// The domain's file; none for a name that is empty or holds a '/', or without a config folder.
std::optional<std::filesystem::path> domain_file(std::string_view domain);

// The domain's binary property list when it is a dictionary with at least one entry.
std::optional<std::string> domain_bytes(const std::filesystem::path& file);

// Removes `key` from the domain's dictionary, rewriting the file atomically in the form it
// had. A missing or unreadable file, or one without the key, stays as it is. False when the
// rewrite failed.
bool remove_domain_key(const std::filesystem::path& file, const char* key);

}  // namespace qv::desktop_native
