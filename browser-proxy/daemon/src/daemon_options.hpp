#pragma once

// The browser-proxy daemon's command line:
//
//   browser-proxy --product-executable PATH [--product-executable PATH ...]
//                 [--group-folder DIR] [--identity-folder DIR] [--socket PATH]
//                 [--allowed-group NAME|GID] [--log-level error|warn|info|debug|trace]
//
// The product's executables are the programs whose processes may call the socket (as root or
// as members of the allowed group); at least one is needed. No option changes a service
// address or the trusted roots.

#include <filesystem>
#include <string>
#include <vector>

#include "qv/base/log.hpp"
#include "qv/base/result.hpp"
#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/provider_sync.hpp"

namespace qv::browser_daemon {

struct DaemonOptions {
  std::filesystem::path group_folder = browser_core::kDefaultGroupFolder;
  std::filesystem::path identity_folder = "/var/lib/quorvel/browser-proxy";
  std::filesystem::path socket = browser_core::kProviderSocket;
  // A group name, or its number.
  std::string allowed_group = browser_core::kProductGroup;
  std::vector<std::filesystem::path> product_executables;
  base::log::Level log_level = base::log::Level::info;
};

// The options, or the reason the command line is refused.
Result<DaemonOptions, std::string> parse_daemon_options(int argc, const char* const* argv);

}  // namespace qv::browser_daemon
