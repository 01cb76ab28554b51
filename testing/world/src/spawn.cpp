/*
 * Starts child processes with posix_spawnp and reduces their wait statuses to one int.
 * SpawnAttributes is built first and handed to spawn; the pid that comes back goes to reap_child,
 * which decodes the status through exit_status.
 */
#include "spawn.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv::world::detail {

SpawnAttributes::SpawnAttributes(bool own_group) {
  posix_spawnattr_init(&attributes_);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, so one signal can reach it and
    // its descendants.
    posix_spawnattr_setpgroup(&attributes_, 0);
  }
  posix_spawnattr_setflags(&attributes_, flags);
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                    const SpawnAttributes& attributes) {
  if (argv.empty()) return qv::unexpected(std::string("no command to run"));
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer.
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, pointers[0], actions, attributes.get(), pointers.data(), environ);
  // The error comes back as the return value, not in errno.
  if (error != 0) {
    return qv::unexpected(
        fmt::format("cannot start {}: {}", command_line(argv), std::strerror(error)));
  }
  return pid;
}

std::optional<int> reap_child(pid_t pid, int options) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, options);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  return result == pid ? exit_status(status) : -1;
}

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // As shells do: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace qv::world::detail
