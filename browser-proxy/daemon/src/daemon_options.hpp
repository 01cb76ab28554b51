#pragma once

// The browser-proxy daemon's command line:
//
//   browser-proxy --product-executable PATH [--product-executable PATH ...]
//                 [--group-folder DIR] [--identity-folder DIR] [--socket PATH]
//                 [--allowed-group NAME|GID] [--log-level error|warn|info|debug|trace]
//                 [--browser-group NAME|GID --browser PATH=IDENTIFIER [--browser ...]]
//
// The product's executables are the programs whose processes may call the socket (as root or
// as members of the allowed group); at least one is needed. No option changes a service
// address or the trusted roots.
//
// The designated browser: the TCP of processes whose group is the browser group is intercepted
// while the proxy runs, and a flow counts as the browser's when its process runs one of the
// `--browser` executables (absolute paths; at start each must be a regular file owned by root
// and writable by neither group nor others), which stands for the signing identifier after "="
// (Debian's chromium is listed as "com.apple.safari"). Both options come together or not at
// all; without them nothing is intercepted.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/log.hpp"
#include "qv/base/result.hpp"
#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/provider_sync.hpp"
#include "qv/netext/browser_interception.hpp"

namespace qv::browser_daemon {

struct DaemonOptions {
  std::filesystem::path group_folder = browser_core::kDefaultGroupFolder;
  std::filesystem::path identity_folder = "/var/lib/quorvel/browser-proxy";
  std::filesystem::path socket = browser_core::kProviderSocket;
  // A group name, or its number.
  std::string allowed_group = browser_core::kProductGroup;
  std::vector<std::filesystem::path> product_executables;
  base::log::Level log_level = base::log::Level::info;
  // A group name, or its number; none: no interception.
  std::optional<std::string> browser_group;
  std::vector<netext::BrowserExecutable> browsers;
};

// Why `executable` may not stand for the browser: not an absolute path to a regular file owned
// by root and writable by neither group nor others; none when it may.
std::optional<std::string> browser_executable_refused(const std::filesystem::path& executable);

// The options, or the reason the command line is refused.
Result<DaemonOptions, std::string> parse_daemon_options(int argc, const char* const* argv);

}  // namespace qv::browser_daemon
