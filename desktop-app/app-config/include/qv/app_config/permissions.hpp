#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/app_config/commands.hpp"
#include "qv/webview/permissions.hpp"

// The permission table generated from the command list: two permissions per name, and one grant
// to the window "main", local pages only, for every name and for the shell's own operations.

namespace qv::app_config {

// "allow-" or "deny-" and the name with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Ordered by identifier.
std::vector<webview::Permission> app_permissions(std::span<const Command> commands);

webview::PermissionTable main_window_grants(std::span<const Command> commands);

}  // namespace qv::app_config
