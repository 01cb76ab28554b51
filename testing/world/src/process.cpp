/*
 * Runs a child in the background with its output in a log file, and ends it at the latest when its
 * Process is destroyed. running and stop learn of its end through reap, which keeps the exit
 * status for later calls.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "qv/world/command.hpp"
#include "spawn.hpp"

namespace qv::world {

Result<std::unique_ptr<Process>> Process::spawn(const std::vector<std::string>& argv,
                                                std::filesystem::path log_path) {
  detail::FileActions actions;
  actions.open_to(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open_to(STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  // Has to follow the opening of standard output: standard error then shares that open file, and
  // both streams land in the log in the order they were written.
  actions.dup_to(STDOUT_FILENO, STDERR_FILENO);
  const detail::SpawnAttributes attributes(true);
  const auto pid = detail::spawn(argv, actions.get(), attributes);
  if (!pid) return qv::unexpected(std::move(pid.error()));
  return std::unique_ptr<Process>(new Process(*pid, std::move(log_path)));
}

Process::~Process() {
  stop();
}

std::string Process::log() const {
  std::ifstream file(log_path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Process::reap(int options) {
  // The system may give a reaped pid to another process, so it is not waited for again.
  if (ended_) return true;
  const auto status = detail::reap_child(pid_, options);
  if (!status) return false;
  ended_ = true;
  // A child that somebody else reaped (ECHILD) has ended too, with an unknown status.
  status_ = *status;
  return true;
}

bool Process::running() {
  return !reap(WNOHANG);
}

// Asks with SIGTERM, polls for the grace time and then forces the end with SIGKILL. The last reap
// waits without a limit. Only pid_ itself is signalled, not its process group.
int Process::stop(std::chrono::milliseconds grace) {
  if (reap(WNOHANG)) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(WNOHANG)) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  reap(0);
  return status_;
}

}  // namespace qv::world
