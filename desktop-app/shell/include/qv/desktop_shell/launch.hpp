#pragma once

// The two launch modes of the desktop app and what the update splash is started with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::desktop_shell {

inline constexpr std::string_view kSplashOption = "--update-splash";
inline constexpr std::string_view kUpdateFolder = "QuorvelVPN-update";

// True when one argument equals "--update-splash" exactly.
bool is_splash_launch(const std::vector<std::string>& arguments);

// What the splash window is set up with.
struct SplashStart {
  std::string version;
  std::string build;
  std::string language;  // "en" when not given
  std::filesystem::path app;
  std::int32_t pid = 0;
  bool relaunch = false;
  // "index.html?splash=1&version=…&lang=…" and "&reopens=0" unless relaunching.
  std::string page;
  // <per-user temporary folder>/QuorvelVPN-update/webview.
  std::filesystem::path webview_data;
  friend bool operator==(const SplashStart&, const SplashStart&) = default;
};

// A required value ("--version", "--build", "--app", "--pid") is missing or "--pid" is not a
// signed 32-bit decimal number.
struct MissingSplashArguments {};

// Reads the splash options from the whole command line (each option at its first exact
// occurrence; its value is the next argument).
Result<SplashStart, MissingSplashArguments> read_splash_start(
    const std::vector<std::string>& arguments, const std::filesystem::path& temporary_folder);

// The splash page's address for these values.
std::string splash_page_address(std::string_view version, std::string_view language, bool relaunch);

// "+12", "-7", "2147483647": a decimal signed 32-bit number with an optional sign.
std::optional<std::int32_t> parse_pid(std::string_view text);

// The per-user temporary folder: $XDG_RUNTIME_DIR when it is a folder of this user that others
// cannot open; else $XDG_CACHE_HOME (or ~/.cache)/com.bransk.quorvel.direct/tmp, made 0700.
// Symbolic links, folders of other users and folders others may open are refused.
Result<std::filesystem::path, std::string> user_temporary_folder();

}  // namespace qv::desktop_shell
