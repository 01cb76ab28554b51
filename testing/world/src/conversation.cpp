/*
 * Talks with a child process line by line over two pipes, while the child's standard error goes to
 * a file. A reader thread splits the output into lines_ under mutex_ and wakes callers of
 * wait_for. send and close_input guard input_ with a mutex of their own, so a send blocked on a
 * full pipe does not hold up the reader. ended_ and status_ have no lock, so running,
 * wait_for_exit and stop must not run at the same time.
 */
#include "qv/world/conversation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "spawn.hpp"

namespace qv::world {

Result<std::unique_ptr<Conversation>> Conversation::start(const std::vector<std::string>& argv,
                                                          std::filesystem::path error_log) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return qv::unexpected(std::string("pipe failed"));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return qv::unexpected(std::string("pipe failed"));
  }
  detail::FileActions actions;
  actions.dup_to(input[0], STDIN_FILENO);
  actions.dup_to(output[1], STDOUT_FILENO);
  actions.open_to(STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  const detail::SpawnAttributes attributes(true);
  // The parent drops the child's ends whether or not the spawn worked: while it held output[1],
  // read_lines would never see end of file.
  const auto pid = detail::spawn(argv, actions.get(), attributes);
  ::close(input[0]);
  ::close(output[1]);
  if (!pid) {
    ::close(input[1]);
    ::close(output[0]);
    return qv::unexpected(pid.error());
  }
  return std::unique_ptr<Conversation>(
      new Conversation(*pid, input[1], output[0], std::move(error_log)));
}

Conversation::Conversation(pid_t pid, int input, int output, std::filesystem::path error_log)
    : pid_(pid), input_(input), output_(output), error_log_(std::move(error_log)) {
  // Started in the body, once the other members are initialized, because read_lines uses the mutex
  // and lines_ at once.
  reader_ = std::thread([this] { read_lines(); });
}

// The child is stopped first, because the reader leaves its blocking read only when the write end
// of the output pipe is closed. output_ is closed after the join, so the reader cannot read from a
// reused descriptor.
Conversation::~Conversation() {
  stop();
  close_input();
  if (reader_.joinable()) reader_.join();
  ::close(output_);
}

void Conversation::read_lines() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    // A read can end anywhere: "ab\ncd" stores "ab" and keeps "cd", and a following "e\n"
    // completes it to "cde".
    while ((end = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
      }
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  output_ended_ = true;
  changed_.notify_all();
}

bool Conversation::send(std::string_view line) {
  std::lock_guard lock(input_mutex_);
  if (input_ < 0) return false;
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(input_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void Conversation::close_input() {
  std::lock_guard lock(input_mutex_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::vector<std::string> Conversation::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Returns the index with the line, so a caller that got index 3 can pass 4 to search on. match
// runs with mutex_ held and must not call lines or wait_for on this object.
std::optional<std::pair<std::size_t, std::string>> Conversation::wait_for(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds bound,
    std::size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return std::pair{next, lines_[next]};
    }
    if (output_ended_) return std::nullopt;
    // Lines that arrived just as the time ran out are still scanned before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) {
      return std::nullopt;
    }
  }
}

bool Conversation::reap(int options) {
  if (ended_) return true;
  const auto status = detail::reap_child(pid_, options);
  if (!status) return false;
  ended_ = true;
  // A child that somebody else reaped (ECHILD) has ended too, with an unknown status.
  status_ = *status;
  return true;
}

bool Conversation::running() {
  return !reap(WNOHANG);
}

std::optional<int> Conversation::wait_for_exit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// The negative pid addresses a whole process group. A child that has already been reaped returns
// early, so its old pid, which the system may reuse, is not signalled.
int Conversation::stop(std::chrono::milliseconds grace) {
  if (reap(WNOHANG)) return status_;
  ::kill(-pid_, SIGTERM);
  if (auto status = wait_for_exit(grace)) return *status;
  ::kill(-pid_, SIGKILL);
  reap(0);
  return status_;
}

std::string Conversation::error_log() const {
  std::ifstream file(error_log_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace qv::world
