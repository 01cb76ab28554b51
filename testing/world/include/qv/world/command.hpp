#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"

// Running the tools of a test world (ip, wg, wireguard-go, ping, iperf3) as child processes.
// Children start with default signal handling and an empty signal mask, whatever the test
// process (and the Go run time inside it) has set.
namespace qv::world {

// Failures of the world are descriptions for the test's output.
template <class T>
using Result = qv::Result<T, std::string>;

struct Output {
  int status = 0;    // the exit status, or 128 + the signal that ended the command
  std::string text;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] looked up in PATH) with `input` on its standard input and waits for it;
// an error only when it could not be started.
Result<Output> run(const std::vector<std::string>& argv, std::string_view input = {});

// Like run, but a status other than 0 is an error quoting the command and its output. Gives
// the output.
Result<std::string> check(const std::vector<std::string>& argv, std::string_view input = {});

// "a b c": a command line for messages.
std::string command_line(const std::vector<std::string>& argv);

// A child running in the background in a process group of its own, its standard output and
// error appended to a log file. Stopped when destroyed.
class Process {
 public:
  static Result<std::unique_ptr<Process>> spawn(const std::vector<std::string>& argv,
                                                std::filesystem::path log_path);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  // What it has written so far.
  std::string log() const;

  // Whether it has not ended yet.
  bool running();

  // Sends SIGTERM, waits up to `grace` for it to end, then kills it. Gives its status as
  // Output::status does. Stopping an ended process only gives its status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  Process(pid_t pid, std::filesystem::path log_path) : pid_(pid), log_path_(std::move(log_path)) {}

  bool reap(int options);

  pid_t pid_;
  std::filesystem::path log_path_;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace qv::world
