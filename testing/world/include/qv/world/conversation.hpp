#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/world/command.hpp"

// A line-oriented program driven through pipes: the test writes lines to its standard input
// and waits for lines on its standard output. Standard error goes to a log file. The program
// runs in a process group of its own and is stopped (SIGTERM, then SIGKILL) when the
// conversation is destroyed.
namespace qv::world {

class Conversation {
 public:
  static Result<std::unique_ptr<Conversation>> start(const std::vector<std::string>& argv,
                                                     std::filesystem::path error_log);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation();

  pid_t pid() const { return pid_; }

  // Writes `line` and a line break; false when the program's input is closed.
  bool send(std::string_view line);
  // Closes the program's standard input.
  void close_input();

  // Every line so far, in order.
  std::vector<std::string> lines() const;
  // The first line at index `from` or later that `match` accepts, waiting up to `bound`; gives
  // its index too. None when the bound passes or the output ends first.
  std::optional<std::pair<std::size_t, std::string>> wait_for(
      const std::function<bool(std::string_view)>& match, std::chrono::milliseconds bound,
      std::size_t from = 0) const;

  // Whether it has not ended yet.
  bool running();
  // Waits up to `bound` for the end; its status as Output::status gives it, none when it
  // still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds bound);
  // SIGTERM, `grace`, then SIGKILL; its status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What the program wrote on its standard error.
  std::string error_log() const;

 private:
  Conversation(pid_t pid, int input, int output, std::filesystem::path error_log);
  void read_lines();
  bool reap(int options);

  pid_t pid_;
  int input_;
  int output_;
  std::filesystem::path error_log_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_ended_ = false;
  std::mutex input_mutex_;
  bool ended_ = false;
  int status_ = -1;
  std::thread reader_;
};

}  // namespace qv::world
