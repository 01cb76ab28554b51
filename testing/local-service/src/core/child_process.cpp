/*
 * Starts other programs with posix_spawnp and collects their end. The one-shot calls go through
 * tool_output, which reads a pipe until the child closes it and then waits for the status.
 * ChildProcess keeps a long-running child instead, with its output in a log file, and sends its
 * state checks and both ways of ending it through reap(), so that the pid is no longer used once
 * the child has been collected.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::local_service {
namespace {

// For error texts: arguments are joined without quoting, so the text may not be one a shell would
// split the same way.
std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// Owns the attributes behind each spawn. Group 0 makes the child the leader of a new process
// group, and the signal settings undo whatever the calling thread has blocked or the process
// ignores.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

Result<pid_t, std::string> spawn_with(const std::vector<std::string>& argv,
                                      const posix_spawn_file_actions_t* actions) {
  if (argv.empty()) return unexpected(std::string("no command to run"));
  std::vector<char*> pointers;
  // The pointers borrow the strings of `argv`, which outlive the call; the cast is there because
  // posix_spawnp takes non-const pointers, though it does not change the texts.
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const SpawnAttributes attributes;
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, pointers[0], actions, attributes.get(), pointers.data(), environ);
  if (error != 0) {
    return unexpected("cannot start " + command_line(argv) + ": " + std::strerror(error));
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<void, std::string> run_tool(const std::vector<std::string>& argv) {
  auto output = tool_output(argv);
  if (!output) return unexpected(std::move(output.error()));
  return {};
}

Result<std::string, std::string> tool_output(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 lack
  // that flag and stay open as its output.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return unexpected(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], STDERR_FILENO);
  // The write end is closed in the parent right after the spawn, since the read loop would
  // otherwise wait for an end of file that cannot come.
  const auto pid = spawn_with(argv, actions.get());
  ::close(pipe_ends[1]);
  if (!pid) {
    ::close(pipe_ends[0]);
    return unexpected(pid.error());
  }
  std::string output;
  char buffer[4096];
  // The pipe is drained before the wait: a child that had filled it would block on writing while
  // the parent blocked on waiting.
  for (;;) {
    const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  const int status = wait_for(*pid);
  if (status != 0) {
    return unexpected(command_line(argv) + " failed (status " + std::to_string(status) +
                      "): " + output);
  }
  return output;
}

Result<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    const std::vector<std::string>& argv, std::filesystem::path log_path) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Both streams share one open file in append mode, so their texts land in the log in the order
  // they are written.
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  const auto pid = spawn_with(argv, actions.get());
  if (!pid) return unexpected(pid.error());
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, std::move(log_path)));
}

std::string ChildProcess::log() const {
  std::ifstream file(log_path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// True once the child has ended. With WNOHANG it only polls, with 0 it blocks; after the first
// true result waitpid is not called again, because the system may give the pid to another process.
bool ChildProcess::reap(int options) {
  if (ended_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, options);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  ended_ = true;  // also when somebody else reaped it (ECHILD)
  return true;
}

bool ChildProcess::running() {
  return !reap(WNOHANG);
}

void ChildProcess::kill() {
  // Collecting an already ended child first means that no signal goes to a pid that may have been
  // reused.
  if (reap(WNOHANG)) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (reap(WNOHANG)) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls every 10 ms, so a child that obeys SIGTERM ends the wait early instead of using up the
  // whole grace.
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(WNOHANG)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  reap(0);
}

}  // namespace qv::local_service
