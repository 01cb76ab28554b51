/*
 * Checks the command list, the permissions made from it and the main window's grants against
 * commands.txt. The tests follow one chain: the names in the file are compared with commands(),
 * that list feeds app_permissions() and main_window_grants(), and the resulting table is put to
 * webview::check_permission(). The expected totals hang together, 105 names giving 210 permissions
 * and, with ten shell operations, 115 grants, so adding or removing a name means changing them
 * together.
 */
#include "qv/app_config/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "qv/webview/shell_operations.hpp"

namespace qv::app_config {
namespace {

using webview::ExecutionContext;

// The names straight from commands.txt, so the generated list cannot drift from the file.
std::vector<std::string> names_in_file() {
  // A file that cannot be opened yields no names, which the size check in the list test then
  // reports.
  std::ifstream in(QV_COMMANDS_TXT);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # or [ are skipped; anything else counts as a name
    // exactly as written, since spaces are not trimmed.
    if (!line.empty() && line[0] != '#' && line[0] != '[') names.push_back(line);
  }
  return names;
}

TEST(Commands, ListIsTheFileInTwoGroups) {
  const auto file = names_in_file();
  ASSERT_EQ(file.size(), 105u);
  // Both sizes are asserted before the loop, so indexing commands() by the file's positions stays
  // in range.
  ASSERT_EQ(commands().size(), file.size());
  std::size_t desktop = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    EXPECT_EQ(commands()[i].name, file[i]);
    // The comparison adds 0 or 1, so 67 desktop names leave 38 of the 105 outside that group.
    desktop += commands()[i].group == CommandGroup::desktop;
  }
  EXPECT_EQ(desktop, 67u);
  EXPECT_EQ(std::set<std::string>(file.begin(), file.end()).size(), 105u);
}

TEST(Permissions, TwoUniqueIdentifiersPerName) {
  const auto permissions = app_permissions(commands());
  ASSERT_EQ(permissions.size(), 210u);
  std::set<std::string> identifiers;
  for (const auto& p : permissions) identifiers.insert(p.identifier);
  EXPECT_EQ(identifiers.size(), 210u);
  EXPECT_TRUE(std::ranges::is_sorted(permissions, {}, &webview::Permission::identifier));

  const struct {
    const char* identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
  } cases[] = {
      {"allow-account-sign-out-reason", {"account_sign_out_reason"}, {}},
      {"deny-account-sign-out-reason", {}, {"account_sign_out_reason"}},
      {"allow-vpn-state", {"vpn_state"}, {}},
      {"deny-tv-sign-in-password", {}, {"tv_sign_in_password"}},
      {"allow-statistics", {"statistics"}, {}},
  };
  for (const auto& c : cases) {
    auto it =
        std::ranges::find(permissions, std::string(c.identifier), &webview::Permission::identifier);
    // Ends the test here, before a missing identifier would make the lines below dereference the
    // end iterator.
    ASSERT_NE(it, permissions.end()) << c.identifier;
    EXPECT_EQ(it->allow, c.allow) << c.identifier;
    EXPECT_EQ(it->deny, c.deny) << c.identifier;
  }
}

TEST(Permissions, IdentifierTurnsEveryUnderscore) {
  EXPECT_EQ(permission_identifier("allow-", "a_b_c"), "allow-a-b-c");
  EXPECT_EQ(permission_identifier("deny-", "statistics"), "deny-statistics");
}

TEST(Grants, EveryNameAndTheTenShellOperationsForMainOnly) {
  const auto table = main_window_grants(commands());
  EXPECT_EQ(table.allowed.size(), 115u);
  EXPECT_TRUE(table.denied.empty());
  const webview::Grant main{.windows = {"main"}, .context = ExecutionContext::local};
  for (const auto& [name, grants] : table.allowed) {
    // Exactly one grant per name: a second window or another context would fail here.
    EXPECT_THAT(grants, ::testing::ElementsAre(main)) << name;
  }
  for (auto operation : webview::kShellOperations) {
    EXPECT_TRUE(table.allowed.contains(operation)) << operation;
  }
}

TEST(Grants, CheckOfTheGeneratedTable) {
  const auto table = main_window_grants(commands());
  // A refusal of nullopt means the call is allowed. vpn_state passes from main in a local context
  // and is refused once either the window or the context differs; the last two commands are
  // refused even there.
  const struct {
    const char* command;
    const char* window;
    ExecutionContext context;
    std::optional<std::string> refusal;
  } cases[] = {
      {"vpn_state", "main", ExecutionContext::local, std::nullopt},
      {"vpn_state", "splash", ExecutionContext::local, "Command vpn_state not allowed by ACL"},
      {"set_window_theme", "splash", ExecutionContext::local,
       "Command set_window_theme not allowed by ACL"},
      {"vpn_state", "main", ExecutionContext::remote, "Command vpn_state not allowed by ACL"},
      {"check_for_update", "main", ExecutionContext::local, std::nullopt},
      {"window_ready", "main", ExecutionContext::local, std::nullopt},
      {"shell:start_dragging", "main", ExecutionContext::local, std::nullopt},
      {"opener:open_url", "main", ExecutionContext::local,
       "Command opener:open_url not allowed by ACL"},
      {"shell:create_window", "main", ExecutionContext::local,
       "Command shell:create_window not allowed by ACL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview::check_permission(table, c.command, {c.window, c.context}), c.refusal)
        << c.command << " from " << c.window;
  }
}

}  // namespace
}  // namespace qv::app_config
