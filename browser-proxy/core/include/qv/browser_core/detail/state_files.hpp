#pragma once

// Whole-file reads and atomic writes in a folder that other users of the group may write to.
// Every open refuses a symbolic link in the last place (O_NOFOLLOW), reads refuse anything but
// a regular file of at most kMaxStateFileBytes, and a write goes to a temporary file made with
// O_EXCL, so nobody who plants a name in the folder can make the caller read, create or write
// anything outside it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/replace_file.hpp"
#include "qv/base/unique_fd.hpp"
#include "qv/browser_core/error.hpp"

namespace qv::browser_core::detail {

inline constexpr std::size_t kMaxStateFileBytes = 1 << 20;
// Every file made here: read and written by the owner and the group.
inline constexpr unsigned kStateFileMode = 0660;

// Gives the name of a temporary file for a write of `target` (random in the product; tests
// give names they have planted).
using TemporaryName = std::function<std::string(std::string_view target)>;

// ".<target>.<16 random hex digits>".
using base::random_temporary_name;

// The whole content of `name`, or nothing when it is missing, unreadable, not a regular file
// (a link, a pipe, a folder) or larger than the cap.
std::optional<std::string> read_state_file(const std::filesystem::path& folder,
                                           std::string_view name);

// Replaces `name` by one rename of a fresh temporary file holding `bytes` (mode 0660, synced);
// the target keeps its old content on any failure, and the temporary file is removed.
Expected<void> write_state_file(const std::filesystem::path& folder, std::string_view name,
                                std::string_view bytes,
                                const TemporaryName& temporary_name = random_temporary_name);

// Removes `name`; every failure is ignored.
void remove_state_file(const std::filesystem::path& folder, std::string_view name);

// An edit holds the settings lock for milliseconds; a holder past this bound is stuck or hostile.
inline constexpr std::chrono::milliseconds kLockWait{2000};
inline constexpr std::chrono::milliseconds kLockRetry{10};

// Opens (creating it 0660 when missing) and exclusively locks `name` within kLockWait; released
// when the descriptor closes. "Unable to open shared settings.", "Unable to lock shared
// settings." or, past the bound, "Unable to lock shared settings: another program holds them.".
Expected<base::UniqueFd> lock_state_file(const std::filesystem::path& folder,
                                         std::string_view name);

}  // namespace qv::browser_core::detail
