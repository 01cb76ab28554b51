#pragma once

// The app's bundle: an executable in <name>.app/Contents/MacOS/ beside a Contents/Info.plist
// that names a CFBundleIdentifier. The app's notifications and its login item exist only
// when it runs from one.

#include <filesystem>
#include <optional>
#include <string>

namespace qv::desktop_native {

struct Bundle {
  std::filesystem::path executable;
  std::string identifier;              // CFBundleIdentifier
  std::optional<std::string> version;  // CFBundleVersion when it is a string
};

// The bundle around `executable`; none when it sits in none.
std::optional<Bundle> bundle_of(const std::filesystem::path& executable);

// The running executable's path (/proc/self/exe); none when unreadable.
std::optional<std::filesystem::path> running_executable();

// The running process's bundle, read once.
const std::optional<Bundle>& main_bundle();

}  // namespace qv::desktop_native
