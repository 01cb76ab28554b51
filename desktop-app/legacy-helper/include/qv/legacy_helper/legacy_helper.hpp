#pragma once

// Removal of the 1.x kill-switch helper: when any of its files or its launchd job is still
// there, one administrator prompt (polkit's pkexec) runs a script that removes all of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/from_1x/leftovers.hpp"

namespace qv::legacy_helper {

using from_1x::Leftover;

inline constexpr std::string_view kPrompt =
    "Quorvel is removing the kill switch helper of its previous version. The kill switch is now "
    "built into the VPN.";

// Where the removal looks and what it runs; the defaults are the system's own.
struct Places {
  // The catalogue's paths are looked up below this folder.
  std::filesystem::path root = "/";
  std::string launchctl = "/bin/launchctl";
  std::string pkexec = "/usr/bin/pkexec";
};

// The entries the removal handles, in catalogue order: launchd jobs, anchors, and the files
// and folders that need administrator rights.
std::vector<Leftover> work_list();

// The entry's description ("system/<label>" for a job, else the path) when it is still
// installed. A file counts when it exists (a dangling link too); in a folder others may write
// to, only a regular file owned by root counts. Folders and anchors never count.
std::optional<std::string> is_present(const Leftover& entry, const Places& places = {});

// `text` as one single-quoted word of a POSIX shell.
std::string shell_quote(std::string_view text);

// The removal script: one command per entry, jobs first, then anchors, files and folders.
std::string removal_script(const std::vector<Leftover>& entries);

// Checks, and when something is installed, runs the script as root and logs the outcome.
void remove_1x_helper(const Places& places = {});

}  // namespace qv::legacy_helper
