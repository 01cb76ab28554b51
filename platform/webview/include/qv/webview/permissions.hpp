#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command permissions of the page: which invoked names a window may use, and from which kind
// of page. Built once at start and read-only afterwards, so it may be checked from any thread.

namespace qv::webview {

// One entry of a permission manifest: "allow-x" admits a name, "deny-x" refuses it.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  friend bool operator==(const Permission&, const Permission&) = default;
};

// Where the invoking page comes from: the app's own embedded assets, or anywhere else.
enum class ExecutionContext { local, remote };

struct Grant {
  std::vector<std::string> windows;  // labels; exact match
  ExecutionContext context = ExecutionContext::local;

  friend bool operator==(const Grant&, const Grant&) = default;
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

// The resolved table the check consults: a name is admitted when a grant in `allowed` matches
// the invoker and none in `denied` does.
struct PermissionTable {
  GrantMap allowed;
  GrantMap denied;
};

struct Invoker {
  std::string_view window;  // the label of the invoking window
  ExecutionContext context;
};

// "Command {name} not allowed by ACL" when no grant admits the invocation, otherwise nothing.
std::optional<std::string> check_permission(const PermissionTable& table, std::string_view command,
                                            const Invoker& invoker);

// The answer for an admitted name that no handler serves.
std::string command_not_found(std::string_view command);

}  // namespace qv::webview
