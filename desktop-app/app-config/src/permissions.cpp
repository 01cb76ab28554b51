/*
 * Derives both permission structures from one command list, so a command added there gets its
 * allow and deny entries and its grant together.
 */
#include "qv/app_config/permissions.hpp"

#include <algorithm>

#include "qv/app_config/config.hpp"
#include "qv/webview/shell_operations.hpp"

namespace qv::app_config {

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string identifier = std::string(prefix) + std::string(command);
  // Starts after the prefix, which is kept as given: "allow-" and "a_b" make "allow-a-b".
  std::ranges::replace(identifier.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       identifier.end(), '_', '-');
  return identifier;
}

std::vector<webview::Permission> app_permissions(std::span<const Command> commands) {
  std::vector<webview::Permission> permissions;
  for (const auto& command : commands) {
    const std::string name(command.name);
    permissions.push_back({permission_identifier("allow-", name), {name}, {}});
    permissions.push_back({permission_identifier("deny-", name), {}, {name}});
  }
  // Sorting puts all "allow-" entries before the "deny-" ones, whatever the order of the commands.
  std::ranges::sort(permissions, {}, &webview::Permission::identifier);
  return permissions;
}

webview::PermissionTable main_window_grants(std::span<const Command> commands) {
  const webview::Grant grant{.windows = {std::string(kMainWindow)},
                             .context = webview::ExecutionContext::local};
  webview::PermissionTable table;
  // Keyed by the command's own name, underscores kept, not by the permission identifier. A name
  // that is also a shell operation keeps one entry.
  for (const auto& command : commands) table.allowed[std::string(command.name)] = {grant};
  for (auto operation : webview::kShellOperations) table.allowed[std::string(operation)] = {grant};
  return table;
}

}  // namespace qv::app_config
