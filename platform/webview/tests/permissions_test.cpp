/*
 * Checks that a command is admitted only when one single grant matches both the caller's window
 * and its context, that a denial beats a grant, and that refusals carry the exact text shown to
 * the caller.
 */
#include "qv/webview/permissions.hpp"

#include <gtest/gtest.h>

namespace qv::webview {
namespace {

TEST(PermissionCheck, GrantMustMatchWindowAndContext) {
  PermissionTable table;
  // The grants must not be mixed: "splash" with local matches one half of each and is still
  // refused.
  table.allowed["both"] = {Grant{{"main"}, ExecutionContext::local},
                           Grant{{"splash"}, ExecutionContext::remote}};
  table.allowed["denied"] = {Grant{{"main"}, ExecutionContext::local}};
  // The same grant stands in both tables, so this command's refusal can only come from the denial.
  table.denied["denied"] = {Grant{{"main"}, ExecutionContext::local}};

  const struct {
    const char* command;
    Invoker invoker;
    bool admitted;
  } cases[] = {
      {"both", {"main", ExecutionContext::local}, true},
      {"both", {"splash", ExecutionContext::remote}, true},
      {"both", {"splash", ExecutionContext::local}, false},
      {"both", {"main", ExecutionContext::remote}, false},
      {"both", {"mai", ExecutionContext::local}, false},
      {"denied", {"main", ExecutionContext::local}, false},
      {"absent", {"main", ExecutionContext::local}, false},
      {"", {"main", ExecutionContext::local}, false},
  };
  for (const auto& c : cases) {
    auto refusal = check_permission(table, c.command, c.invoker);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.command << " from " << c.invoker.window;
    // An admitted call has no refusal text to dereference.
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionCheck, NotFoundText) {
  EXPECT_EQ(command_not_found("check_for_update"), "Command check_for_update not found");
}

}  // namespace
}  // namespace qv::webview
