// qv-fake-systemd: systemd's Manager for a world test, on a private system bus of its own that
// every user of the machine may reach. It has one unit, whose start runs a program (the
// extension) as its child; its enabling and starting need interactive authorization, which
// waits for the test's "approve" line.
//
// Usage: qv-fake-systemd --folder DIR --unit NAME --log FILE -- PROGRAM [ARGUMENT...]
//
// Standard output, one line each: "bus ADDRESS" once it serves; "asked METHOD" when an
// interactive call waits for approval; "started PID" when the unit's program starts; "exited
// STATUS" when it ends by itself; "stopped" after a "stop" line.
// Standard input: "approve" lets the waiting call and every later one pass; "stop" stops the
// unit (the program gets SIGTERM, then SIGKILL after 10 s).
// Ends at the end of input, SIGTERM or SIGINT, stopping the program first.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/fake_systemd/fake_systemd.hpp"

extern char** environ;

namespace {

using qv::fake_systemd::FakeSystemd;
using qv::fake_systemd::PrivateBus;

std::mutex g_output;

void say(const std::string& line) {
  std::lock_guard lock(g_output);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The unit's program: at most one copy, started by the fake's thread, reaped by the main loop.
class UnitProgram {
 public:
  UnitProgram(std::vector<std::string> argv, std::string log)
      : argv_(std::move(argv)), log_(std::move(log)) {}

  // Starts the program unless it runs; whether it runs.
  bool start() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0) return true;
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The child gets the signals this process blocks for its loop.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    pid_ = pid;
    say("started " + std::to_string(pid));
    return true;
  }

  // Reaps the program if it has ended; its wait status.
  std::optional<int> reap() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

  // SIGTERM, up to 10 s, then SIGKILL; waits for its end.
  void stop() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }

 private:
  std::vector<std::string> argv_;
  std::string log_;
  std::mutex mutex_;
  pid_t pid_ = -1;
};

int usage() {
  std::fputs(
      "usage: qv-fake-systemd --folder DIR --unit NAME --log FILE -- PROGRAM [ARGUMENT...]\n",
      stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, unit, log;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--") {
      program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) return usage();
    if (flag == "--folder") {
      folder = argv[++i];
    } else if (flag == "--unit") {
      unit = argv[++i];
    } else if (flag == "--log") {
      log = argv[++i];
    } else {
      return usage();
    }
  }
  if (folder.empty() || unit.empty() || log.empty() || program.empty()) return usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  // Before any thread starts, so that every thread leaves them to the loop below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("signalfd");
    return 1;
  }

  UnitProgram unit_program(program, log);
  try {
    PrivateBus bus(folder);
    FakeSystemd systemd(bus.address());
    systemd.add_unit(unit);
    systemd.set_policy(FakeSystemd::Policy::AskThenWait);
    systemd.on_ask([](const std::string& method) { say("asked " + method); });
    systemd.on_start([&](const std::string&) { return unit_program.start(); });
    say("bus " + bus.address());

    bool serving = true;
    std::string input;
    while (serving) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) {
          serving = false;
        }
        if (auto status = unit_program.reap()) {
          systemd.set_active(unit, false);
          say("exited " + std::to_string(*status));
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) serving = false;
        if (got > 0) input.append(chunk, static_cast<std::size_t>(got));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
          const std::string line = input.substr(0, end);
          input.erase(0, end + 1);
          if (line == "approve") {
            systemd.approve();
          } else if (line == "stop") {
            unit_program.stop();
            systemd.set_active(unit, false);
            say("stopped");
          } else if (!line.empty()) {
            std::fprintf(stderr, "unknown line: %s\n", line.c_str());
          }
        }
      }
    }
    unit_program.stop();
  } catch (const std::exception& error) {
    unit_program.stop();
    std::fprintf(stderr, "qv-fake-systemd: %s\n", error.what());
    return 1;
  }
  return 0;
}
