/*
 * Runs a command to its end and returns its output and status. run wires two pipes to the child,
 * hands its own ends to exchange, which feeds the input and gathers output until end of file, and
 * only then waits for the child's status. check builds on run and turns a non-zero status into an
 * error.
 */
#include "qv/world/command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/base/no_sigpipe.hpp"
#include "qv/world/unique_fd.hpp"
#include "spawn.hpp"

namespace qv::world {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
  // copy of a write end would delay end of file for the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return qv::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Feeds `input` to the child and collects what it writes until it closes its output.
void exchange(UniqueFd& to_child, UniqueFd& from_child, std::string_view input,
              std::string& output) {
  // A child may exit without reading its input; the write must then fail with an error instead of
  // ending this process by SIGPIPE.
  const base::NoSigpipe no_sigpipe;
  if (input.empty()) to_child.reset();
  char buffer[4096];
  while (from_child) {
    pollfd fds[2] = {{from_child.get(), POLLIN, 0}, {to_child.get(), POLLOUT, 0}};
    if (::poll(fds, to_child ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Hang-up and error events also lead to the read, which drains what is left and then returns
    // 0.
    if (fds[0].revents != 0) {
      const auto n = ::read(from_child.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        from_child.reset();
      }
    }
    if (to_child && fds[1].revents != 0) {
      const auto n = ::write(to_child.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // A failed write drops the rest of the input, yet the child's output is still collected.
      if (input.empty() || (n < 0 && errno != EINTR)) to_child.reset();
    }
  }
}

}  // namespace

std::string command_line(const std::vector<std::string>& argv) {
  // Arguments are not quoted: {"sh", "-c", "a b"} gives "sh -c a b", so the text is unfit for
  // running again.
  return fmt::format("{}", fmt::join(argv, " "));
}

Result<Output> run(const std::vector<std::string>& argv, std::string_view input) {
  auto in = make_pipe();
  if (!in) return qv::unexpected(std::move(in.error()));
  auto out = make_pipe();
  if (!out) return qv::unexpected(std::move(out.error()));

  detail::FileActions actions;
  actions.dup_to(in->read.get(), STDIN_FILENO);
  actions.dup_to(out->write.get(), STDOUT_FILENO);
  actions.dup_to(out->write.get(), STDERR_FILENO);
  const detail::SpawnAttributes attributes(false);
  const auto pid = detail::spawn(argv, actions.get(), attributes);
  if (!pid) return qv::unexpected(std::move(pid.error()));
  in->read.reset();
  // While the parent held this write end, exchange would never see end of file.
  out->write.reset();

  Output result;
  exchange(in->write, out->read, input, result.text);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = detail::exit_status(status);
  return result;
}

Result<std::string> check(const std::vector<std::string>& argv, std::string_view input) {
  auto output = run(argv, input);
  if (!output) return qv::unexpected(std::move(output.error()));
  if (output->status != 0) {
    return qv::unexpected(fmt::format("`{}` ended with status {}: {}", command_line(argv),
                                      output->status, output->text));
  }
  return std::move(output->text);
}

}  // namespace qv::world
