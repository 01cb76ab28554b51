#pragma once

// The browser protection's state folder as the desktop app uses it: the JSON files it shares
// with the browser proxy and the web extension's host, and the sync that hands the proxy the
// settings and stores its answer (qv_safari_sync is `sync` over the machine's places).

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/provider_sync.hpp"
#include "qv/xpc/peer_policy.hpp"

namespace qv::native_browser_protection {

// The group folder's "state", resolved afresh: made when missing as root, checked as anyone
// else; none when it is not there or cannot be entered.
std::optional<std::filesystem::path> state_folder(const browser_core::GroupFolder& group);

// The file's whole content as one JSON value of any kind; none when it is missing, unreadable,
// not a regular file (links are never followed) or not JSON.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& folder,
                                             std::string_view name);

// No value or a JSON null removes the file (a missing file is no error); any other value
// replaces it atomically (mode 0660) as compact JSON. A value that cannot be serialised writes
// nothing. The error is for the log.
Result<void, std::string> write_json_file(const std::filesystem::path& folder,
                                          std::string_view name,
                                          const std::optional<nlohmann::json>& value);

struct SyncOptions {
  std::filesystem::path socket = browser_core::kProviderSocket;
  // Whom the sync trusts as the browser proxy (browser_core::providerRequirement).
  xpc::PeerPolicy proxy{};
  std::chrono::milliseconds timeout{15'000};
};

// One sync: sends {"settings": "settings.json" or {}} and writes the reply's "runtime",
// "servers" ([] when absent) and "account" into their files, in that order. False, with no
// file changed, without a folder, when the proxy is unreachable, refused by the peer check,
// silent past the time-out, or answers anything but a JSON object.
bool sync(const std::optional<std::filesystem::path>& folder, const SyncOptions& options);

}  // namespace qv::native_browser_protection
