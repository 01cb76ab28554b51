/*
 * Turns the command line into DaemonOptions and checks the browser's executables. Parsing reads
 * flag and value pairs, then checks the rules that span several options, and the first failure
 * ends it with a message. It does not look at the file system; browser_executable_refused does
 * that separately for one path.
 */
#include "daemon_options.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace qv::browser_daemon {

Result<DaemonOptions, std::string> parse_daemon_options(int argc, const char* const* argv) {
  DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Checked before the flag's name, so an unknown flag in last place is also reported as needing
    // a value.
    if (i + 1 >= argc) return unexpected(fmt::format("{} needs a value", flag));
    // The value is taken as it stands, even if it begins with dashes. A repeated single option
    // keeps its last value, while executables and browsers accumulate.
    const std::string_view value = argv[++i];
    if (flag == "--group-folder") {
      options.group_folder = value;
    } else if (flag == "--identity-folder") {
      options.identity_folder = value;
    } else if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--allowed-group") {
      options.allowed_group = value;
    } else if (flag == "--product-executable") {
      options.product_executables.emplace_back(value);
    } else if (flag == "--browser-group") {
      options.browser_group = std::string(value);
    } else if (flag == "--browser") {
      // Split at the first "=": "/opt/b=x=y" gives path "/opt/b" and identifier "x=y". "=x" and
      // "/opt/b=" are refused, as neither side may be empty.
      const auto equals = value.find('=');
      if (equals == std::string_view::npos || equals == 0 || equals + 1 == value.size()) {
        return unexpected(fmt::format("--browser {} is not PATH=IDENTIFIER", value));
      }
      options.browsers.push_back({.path = std::filesystem::path(value.substr(0, equals)),
                                  .identifier = std::string(value.substr(equals + 1))});
    } else if (flag == "--log-level") {
      bool known = false;
      using base::log::Level;
      for (const auto level :
           {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
        if (base::log::level_name(level) == value) {
          options.log_level = level;
          known = true;
        }
      }
      if (!known) return unexpected(fmt::format("{} is not a log level", value));
    } else {
      return unexpected(fmt::format("unknown option {}", flag));
    }
  }
  if (options.product_executables.empty()) {
    return unexpected(std::string("at least one --product-executable is needed"));
  }
  for (const auto& program : options.product_executables) {
    if (!program.is_absolute()) {
      return unexpected(fmt::format("{} is not an absolute path", program.string()));
    }
  }
  // Both sides are true with neither option and false with both. A browser without a group gives
  // false against true and is refused.
  if (options.browsers.empty() != !options.browser_group) {
    return unexpected(std::string("--browser and --browser-group come together"));
  }
  for (const auto& browser : options.browsers) {
    if (!browser.path.is_absolute()) {
      return unexpected(fmt::format("{} is not an absolute path", browser.path.string()));
    }
  }
  return options;
}

std::optional<std::string> browser_executable_refused(const std::filesystem::path& executable) {
  struct stat status {};
  if (!executable.is_absolute())
    return fmt::format("{} is not an absolute path", executable.string());
  // stat follows symbolic links, so the type, owner and mode checked below are those of the
  // target.
  if (::stat(executable.c_str(), &status) != 0) {
    return fmt::format("{}: {}", executable.string(), std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) return fmt::format("{} is not a regular file", executable.string());
  if (status.st_uid != 0) return fmt::format("{} is not owned by root", executable.string());
  // Mode 0755 leaves no bits under this mask and passes; 0775 leaves the group's write bit and is
  // refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{} is writable by group or others", executable.string());
  }
  return std::nullopt;
}

}  // namespace qv::browser_daemon
