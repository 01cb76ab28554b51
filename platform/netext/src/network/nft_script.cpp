/*
 * Runs nft in a child process and turns its outcome into a Result. The script goes into one
 * in-memory file that becomes the child's standard input, and a second one collects its standard
 * error. After the child ends, run_nft reads the second file back, strips the input positions and
 * puts the caller's description in front.
 */
#include "nft_script.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/base/spawn_setup.hpp"
#include "qv/base/unique_fd.hpp"

namespace qv::netext::network {
namespace {

// The name nft gives the script it reads from its standard input, before each error's place.
constexpr std::string_view kInputName = "/dev/stdin:";

// An anonymous file holding `text`, read from its start. Files rather than pipes: the child
// reads and writes them without this thread feeding or draining it.
Result<base::UniqueFd, std::string> memory_file(const char* name, std::string_view text) {
  // Close-on-exec keeps this descriptor out of other programs the process starts; nft gets its own
  // copy through dup2.
  base::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return qv::unexpected(std::string(std::strerror(errno)));
  std::size_t written = 0;
  // A write may take only part of the text, so the loop goes on from where it stopped. Empty text
  // skips the loop and leaves an empty file, as wanted for the errors.
  while (written < text.size()) {
    const ssize_t size = ::write(fd.get(), text.data() + written, text.size() - written);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return qv::unexpected(std::string(std::strerror(errno)));
    written += static_cast<std::size_t>(size);
  }
  // Copies made by dup2 share the file offset, so without this nft would start reading at the end
  // and see an empty script.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return qv::unexpected(std::string(std::strerror(errno)));
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  // The child's writes moved the shared offset to the end. If going back fails, the text stays
  // empty and run_nft reports how the child ended instead.
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t size = ::read(fd, buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) break;
    text.append(buffer, static_cast<std::size_t>(size));
  }
  return text;
}

// nft's errors as libnftables gives them for a script in memory: without the input's name
// and place ("/dev/stdin:3:5-20: ") before each error.
std::string without_input_places(std::string_view errors) {
  std::string out;
  while (!errors.empty()) {
    // The line keeps its newline, and a last line without one is taken whole. Each pass removes at
    // least one character, so the loop ends.
    const auto end = errors.find('\n');
    std::string_view line =
        errors.substr(0, end == std::string_view::npos ? errors.size() : end + 1);
    errors.remove_prefix(line.size());
    if (line.starts_with(kInputName)) {
      // In "/dev/stdin:3:5-20: Error: x" the colons inside the place have no space after them, so
      // the first match is the one after 20 and "Error: x" remains.
      const auto place_end = line.find(": ");
      if (place_end != std::string_view::npos) line.remove_prefix(place_end + 2);
    }
    out += line;
  }
  return out;
}

std::string ending(int status) {
  if (WIFSIGNALED(status)) return fmt::format("nft ended by signal {}", WTERMSIG(status));
  return fmt::format("nft exited with {}", WEXITSTATUS(status));
}

}  // namespace

Result<void, std::string> run_nft(std::string_view doing, const std::string& script) {
  auto input = memory_file("nft-script", script);
  if (!input) return qv::unexpected(fmt::format("{}: {}", doing, input.error()));
  auto errors = memory_file("nft-errors", "");
  if (!errors) return qv::unexpected(fmt::format("{}: {}", doing, errors.error()));
  base::SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, input->get(), 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, errors->get(), 2);
  // Has to come last: run earlier, it would close the descriptors that the dup2 actions copy from.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  posix_spawnattr_setflags(&setup.attributes, setup.default_signals());
  const std::string program(kNftProgram);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-f"),
                  const_cast<char*>("-"), nullptr};
  // An empty environment keeps this process's locale and library variables from affecting nft.
  char* environment[] = {nullptr};
  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environment);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (failed == ENOENT) return qv::unexpected(fmt::format("{}: nftables is not available", doing));
  if (failed != 0) {
    return qv::unexpected(fmt::format("{}: starting nft: {}", doing, std::strerror(failed)));
  }
  int status = 0;
  // A signal handler can interrupt the wait, which is then repeated so that the child is still
  // collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return qv::unexpected(fmt::format("{}: waiting for nft: {}", doing, std::strerror(errno)));
    }
  }
  // Text that nft wrote to standard error is dropped when it exits with zero.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string text = without_input_places(read_all(errors->get()));
  // A child killed by a signal may have written nothing, so its ending stands in for the missing
  // text.
  return qv::unexpected(fmt::format("{}: {}", doing, text.empty() ? ending(status) : text));
}

}  // namespace qv::netext::network
