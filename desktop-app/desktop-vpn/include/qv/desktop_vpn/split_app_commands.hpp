#pragma once

// The window's commands for choosing split-tunnel apps, on the app host: the installed apps
// and the details of known paths (both on the blocking pool; a failed task answers []), and a
// file chooser for any app.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/desktop_vpn/app_host.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_vpn::split {

asio::awaitable<json::Json> installed_apps_command(std::shared_ptr<AppHost> host);
asio::awaitable<json::Json> app_details_command(std::shared_ptr<AppHost> host,
                                                std::vector<std::string> paths);
// The chosen path as a JSON text, or null.
asio::awaitable<json::Json> pick_app_command(std::shared_ptr<AppHost> host, std::string title);

}  // namespace qv::desktop_vpn::split
