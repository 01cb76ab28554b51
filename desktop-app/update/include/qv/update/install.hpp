#pragma once

// The installer's work once the app has quit: the checked archive is unpacked again into a
// staging folder beside the bundle (the same file system), checked, and swapped in with one
// renameat2(RENAME_EXCHANGE); the old tree is then removed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/update/archive_check.hpp"
#include "qv/update/unpack.hpp"

namespace qv::update {

inline constexpr std::string_view kInstallerName = "qv-autoupdate";

struct InstallRequest {
  std::filesystem::path archive;
  ArchiveExpectation expected_archive;
  std::filesystem::path app;  // the installed bundle, "<name>.app"
  BundleInfo expected_bundle;
  pid_t pid = 0;  // the app; installing waits until it has ended
  bool relaunch = false;
  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// The installer's command line, without the program: "--archive", "--length", "--sha256",
// "--signature", "--app", "--identifier", "--build", "--pid", then "--relaunch" when asked.
std::vector<std::string> installer_arguments(const InstallRequest& request);
// Reads it back; none when a value is missing or malformed.
std::optional<InstallRequest> read_installer_arguments(std::span<const std::string> arguments);

// Waits while `pid` runs, for at most `limit`; true once it has ended.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// Checks the archive, unpacks and checks it beside the app, swaps it in and removes the old
// tree. Nothing of the installed bundle changes unless every check passed.
Result<void, std::string> install_update(const InstallRequest& request,
                                         std::span<const std::uint8_t> public_key);

// The bundle's executable: "<app>/Contents/MacOS/desktop-app".
std::filesystem::path bundle_executable(const std::filesystem::path& app);

}  // namespace qv::update
