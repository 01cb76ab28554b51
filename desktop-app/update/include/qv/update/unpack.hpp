#pragma once

// Unpacking a checked update archive (a tar.gz holding one "<name>.app" folder) and reading
// the unpacked bundle's identity.

#include <filesystem>
#include <string>

#include "qv/base/result.hpp"

namespace qv::update {

// Unpacks `archive` into the existing folder `into`. Every entry must lie inside the folder
// `bundle_name` (e.g. "QuorvelVPN.app"): absolute names, "..", device files and entries
// outside it fail the whole unpacking; nothing is written through a symbolic link.
Result<void, std::string> unpack_bundle(const std::filesystem::path& archive,
                                        const std::filesystem::path& into,
                                        const std::string& bundle_name);

struct BundleInfo {
  std::string identifier;     // CFBundleIdentifier
  std::string build;          // CFBundleVersion
  std::string short_version;  // CFBundleShortVersionString, or empty
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// Reads "<bundle>/Contents/Info.plist"; fails unless the identifier and the build are texts.
Result<BundleInfo, std::string> read_bundle_info(const std::filesystem::path& bundle);

// The unpacked bundle must name `identifier` and carry `build`; the failure says which did not.
Result<void, std::string> check_bundle(const std::filesystem::path& bundle,
                                       const BundleInfo& expected);

}  // namespace qv::update
