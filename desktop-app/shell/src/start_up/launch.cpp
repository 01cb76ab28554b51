/*
 * Reads the command line of a splash launch and finds a temporary folder private to the user. The
 * arguments become a SplashStart that carries the page address and the web view's data folder, so
 * the splash needs no further parsing. The folder comes from the session's runtime directory when
 * one is set, otherwise from the user's cache, and a folder that already exists must belong to
 * this user and be closed to others.
 */
#include "qv/desktop_shell/launch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "qv/base/private_folder.hpp"

namespace qv::desktop_shell {
namespace {

namespace fs = std::filesystem;

// The value after the option's first exact occurrence; none when absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& arguments,
                                        std::string_view option) {
  auto found = std::ranges::find(arguments, option);
  // The bounds are checked before the value is read. The value is taken as it stands, even if it
  // looks like an option.
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

bool has_option(const std::vector<std::string>& arguments, std::string_view option) {
  return std::ranges::find(arguments, option) != arguments.end();
}

// application/x-www-form-urlencoded: a space as "+", bytes other than ASCII letters, digits and
// * - . _ as %XX.
void append_form_encoded(std::string& out, std::string_view text) {
  // Bytes are read as unsigned, so those above 127 format as two hex digits. In UTF-8, "b+ é"
  // becomes "b%2B+%C3%A9".
  for (unsigned char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

std::optional<std::string> non_empty_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A folder of this user, not a symbolic link, that nobody else may open.
Result<void, std::string> check_own_closed_folder(const fs::path& folder) {
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a symbolic link and the link test below
  // could not succeed.
  if (::lstat(folder.c_str(), &info) != 0) {
    return unexpected(fmt::format("{}: missing", folder.string()));
  }
  if (S_ISLNK(info.st_mode)) return unexpected(fmt::format("{}: a symbolic link", folder.string()));
  if (!S_ISDIR(info.st_mode)) return unexpected(fmt::format("{}: not a folder", folder.string()));
  if (info.st_uid != ::geteuid()) {
    return unexpected(fmt::format("{}: belongs to another user", folder.string()));
  }
  // Any permission bit for group or others fails: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if ((info.st_mode & 077) != 0) {
    return unexpected(fmt::format("{}: others may open it", folder.string()));
  }
  return {};
}

}  // namespace

bool is_splash_launch(const std::vector<std::string>& arguments) {
  return has_option(arguments, kSplashOption);
}

// Accepts a whole decimal 32-bit number with an optional sign: "+42" gives 42 and "-5" gives -5,
// while "42x", empty text and 2147483648 give nothing. Callers that need a positive number must
// check for it.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  // from_chars does not take a leading plus, so it is removed here. The minus test then stops
  // "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || last != end) return std::nullopt;
  return value;
}

// For version 2.1.0, language fr and no relaunch the result is
// "index.html?splash=1&version=2.1.0&lang=fr&reopens=0"; with a relaunch the last part is left
// out.
std::string splash_page_address(std::string_view version, std::string_view language,
                                bool relaunch) {
  std::string page = "index.html?splash=1&version=";
  append_form_encoded(page, version);
  page += "&lang=";
  append_form_encoded(page, language);
  if (!relaunch) page += "&reopens=0";
  return page;
}

Result<SplashStart, MissingSplashArguments> read_splash_start(
    const std::vector<std::string>& arguments, const fs::path& temporary_folder) {
  auto version = option_value(arguments, "--version");
  auto build = option_value(arguments, "--build");
  auto app = option_value(arguments, "--app");
  auto pid_text = option_value(arguments, "--pid");
  // Version, build, app and process id are required, and a process id that does not parse counts
  // as missing. The language falls back to "en", and relaunch is a bare switch.
  if (!version || !build || !app || !pid_text) return unexpected(MissingSplashArguments{});
  const auto pid = parse_pid(*pid_text);
  if (!pid) return unexpected(MissingSplashArguments{});
  SplashStart start{
      .version = std::move(*version),
      .build = std::move(*build),
      .language = option_value(arguments, "--lang").value_or("en"),
      .app = std::move(*app),
      .pid = *pid,
      .relaunch = has_option(arguments, "--relaunch"),
      .page = {},
      .webview_data = temporary_folder / kUpdateFolder / "webview",
  };
  // Built from the fields of start, because the local version has been moved from by now.
  start.page = splash_page_address(start.version, start.language, start.relaunch);
  return start;
}

Result<fs::path, std::string> user_temporary_folder() {
  // A runtime directory that is set but fails the check is an error; the cache is not tried in its
  // place. Empty variables count as unset throughout.
  if (auto runtime = non_empty_environment("XDG_RUNTIME_DIR")) {
    auto checked = check_own_closed_folder(*runtime);
    if (!checked) return unexpected(checked.error());
    return fs::path(*runtime);
  }
  fs::path cache;
  if (auto xdg = non_empty_environment("XDG_CACHE_HOME")) {
    cache = *xdg;
  } else if (auto home = non_empty_environment("HOME")) {
    cache = fs::path(*home) / ".cache";
  } else {
    return unexpected(std::string("no HOME for a temporary folder"));
  }
  const auto folder = cache / "com.bransk.quorvel.direct" / "tmp";
  struct stat info {};
  // An existing folder must pass the check before prepare_private_folder is called on it. One that
  // lstat can't find goes straight on to be prepared.
  if (::lstat(folder.c_str(), &info) == 0) {
    auto checked = check_own_closed_folder(folder);
    if (!checked) return unexpected(checked.error());
  }
  auto made = base::prepare_private_folder(folder, 0700);
  if (!made) return unexpected(made.error());
  return folder;
}

}  // namespace qv::desktop_shell
