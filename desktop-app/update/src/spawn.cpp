/*
 * Starts programs with posix_spawn, either detached or waited for. Both ways share one start
 * routine that discards the child's output; they differ in process group, standard input and
 * whether the exit status is collected.
 */
#include "qv/update/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qv/base/spawn_setup.hpp"

extern char** environ;

namespace qv::update {
namespace {

// The program path is used as given, without a PATH search. The arguments become the child's whole
// argv, so the first one must be the program's name.
Result<pid_t, std::string> start(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments, bool own_group,
                                 bool null_input) {
  base::SpawnSetup setup;
  if (null_input) posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  short flags = setup.default_signals();
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group, so signals sent to the caller's group miss
    // it.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
  std::vector<char*> argv;
  // The pointers borrow from the caller's strings, which outlive the spawn call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) return unexpected("starting " + program.string() + ": " + ::strerror(failed));
  return pid;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

}  // namespace

// Success means only that the program started; nobody waits for it here.
Result<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments) {
  return start(program, arguments, true, true);
}

Result<void, std::string> run_and_wait(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments) {
  auto pid = start(program, arguments, false, false);
  if (!pid) return unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    // A signal handler can interrupt the wait while the child still runs, so EINTR means waiting
    // again.
    if (errno != EINTR) return unexpected(std::string("waiting: ") + ::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return unexpected(describe_status(status));
}

}  // namespace qv::update
