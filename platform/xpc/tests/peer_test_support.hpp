#pragma once

// Runs work as another user: a forked child that takes a uid and groups of its own and then
// connects, execs or calls; its exit status is the outcome.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace qv::xpc::testing {

// Ids no account of the machine uses.
inline constexpr uid_t kUser = 47101;
inline constexpr gid_t kProductGroup = 47100;
inline constexpr gid_t kOtherGroup = 47102;

struct Identity {
  uid_t uid = kUser;
  gid_t gid = kProductGroup;
  std::vector<gid_t> groups{};
};

// The child's exit status, or -1 when it did not exit normally.
inline int run_as(const Identity& who, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 ||
        ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0) {
      ::_exit(100);
    }
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::xpc::testing
