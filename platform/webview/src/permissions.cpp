/*
 * Checks a command against allow and deny lists. A command passes only if some allowed grant
 * matches the invoker and no denied grant does, so a denial wins and an unlisted command is
 * refused. A grant matches when its context is equal and its windows include the invoker's by
 * exact name.
 */
#include "qv/webview/permissions.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv::webview {
namespace {

bool matches(const Grant& grant, const Invoker& invoker) {
  return grant.context == invoker.context &&
         std::ranges::find(grant.windows, invoker.window) != grant.windows.end();
}

bool any_matches(const GrantMap& map, std::string_view command, const Invoker& invoker) {
  auto it = map.find(command);
  return it != map.end() &&
         std::ranges::any_of(it->second, [&](const Grant& g) { return matches(g, invoker); });
}

}  // namespace

std::optional<std::string> check_permission(const PermissionTable& table, std::string_view command,
                                            const Invoker& invoker) {
  if (any_matches(table.allowed, command, invoker) &&
      !any_matches(table.denied, command, invoker)) {
    return std::nullopt;
  }
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace qv::webview
