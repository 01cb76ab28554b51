#include "daemon_options.hpp"

#include <fmt/core.h>

#include <string_view>

namespace qv::browser_daemon {

Result<DaemonOptions, std::string> parse_daemon_options(int argc, const char* const* argv) {
  DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return unexpected(fmt::format("{} needs a value", flag));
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
    } else if (flag == "--log-level") {
      bool known = false;
      using base::log::Level;
      for (const auto level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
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
  return options;
}

}  // namespace qv::browser_daemon
