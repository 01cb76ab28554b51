#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

// The tools the service starts for its real peers (wireguard-go, ip, dnsmasq). Children inherit
// the network namespace of the calling thread, start with default signal handling and an empty
// signal mask, and never go through a shell.
namespace qv::local_service {

// Runs `argv` (argv[0] looked up in PATH) with no input and waits for it; a status other than 0
// is an error quoting the command and what it wrote.
Result<void, std::string> run_tool(const std::vector<std::string>& argv);
// Like run_tool, giving what it wrote to its standard output and error.
Result<std::string, std::string> tool_output(const std::vector<std::string>& argv);

// A child in a process group of its own, its standard output and error appended to a log file.
// Stopped when destroyed. Not thread-safe.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::vector<std::string>& argv, std::filesystem::path log_path);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // What it has written so far.
  std::string log() const;
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within `grace`; then reaped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // SIGKILL, then reaped: the child ends without a word to its peers.
  void kill();

 private:
  ChildProcess(pid_t pid, std::filesystem::path log_path)
      : pid_(pid), log_path_(std::move(log_path)) {}
  bool reap(int options);

  pid_t pid_;
  std::filesystem::path log_path_;
  bool ended_ = false;
};

}  // namespace qv::local_service
