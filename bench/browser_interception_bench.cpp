// Set-up time of a redirected browser flow: from the browser's connect() to the moment the
// interception hands the connection over with its original destination and its attribution
// (NETLINK_SOCK_DIAG for the socket, the /proc scan among the browser group's processes, the
// executable check), on a machine with many other processes that hold sockets.
//
// The benchmark moves itself into a network namespace of its own (nothing of the machine's
// network changes), installs the interception with this program as the configured browser,
// forks N holders of sockets (default 300, one in ten in the browser group) and a browser
// process in the group that connects R times (default 200) to 203.0.113.7. Each connection
// sends its start instant; the handler takes the difference. Reports p50, p99 and the slowest.
//
// Usage (root): qv_bench_browser_interception [processes] [connections]
// Exit status: 0 done, 2 a step failed, 77 not root.

#include <fmt/format.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/netext/browser_interception.hpp"
#include "socket_holder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr gid_t kBrowserGroup = 4242;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "qv_bench_browser_interception: {}\n", what);
  std::exit(2);
}

void join_group() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kBrowserGroup) != 0) ::_exit(3);
}

// The browser: connects `rounds` times, each time sending its start instant and waiting for
// the answer.
pid_t browser(int rounds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  join_group();
  asio::io_context io;
  const asio::ip::tcp::endpoint target(asio::ip::make_address("203.0.113.7"), 443);
  for (int round = 0; round < rounds; ++round) {
    asio::ip::tcp::socket socket(io);
    const auto start = Clock::now().time_since_epoch().count();
    asio::error_code error;
    socket.connect(target, error);
    if (!error) asio::write(socket, asio::buffer(&start, sizeof start), error);
    char answer = 0;
    if (!error) asio::read(socket, asio::buffer(&answer, 1), error);
    if (error) ::_exit(4);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    fmt::print("qv_bench_browser_interception: needs root\n");
    return 77;
  }
  const int processes = argc > 1 ? std::max(0, std::atoi(argv[1])) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  if (::unshare(CLONE_NEWNET) != 0) fail("no network namespace of its own");
  if (std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") != 0) {
    fail("loopback set-up failed");
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::mutex mutex;
  std::vector<double> took_ms;
  std::size_t attributed = 0;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto executables = std::make_shared<qv::netext::BrowserExecutables>(
      std::vector<qv::netext::BrowserExecutable>{{self, "com.apple.safari"}});
  auto interception = qv::netext::make_browser_interception(
      io.get_executor(),
      qv::netext::BrowserInterceptionOptions{"qv_bench_browser", kBrowserGroup, executables},
      [&](qv::netext::RedirectedFlow flow) {
        const auto handed = Clock::now();
        Clock::rep start = 0;
        asio::error_code error;
        asio::read(flow.socket, asio::buffer(&start, sizeof start), error);
        if (error) return;
        std::lock_guard lock(mutex);
        took_ms.push_back(std::chrono::duration<double, std::milli>(
                              handed - Clock::time_point(Clock::duration(start)))
                              .count());
        if (!flow.metaData.sourceAppSigningIdentifier.empty()) ++attributed;
        asio::write(flow.socket, asio::buffer("k", 1), error);
      });
  if (!interception) fail(interception.error());
  auto applied = (*interception)->apply({.redirect_tcp = true, .reject_udp = false});
  if (!applied) fail(applied.error());
  std::thread thread([&io] { io.run(); });

  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid =
        i % 10 == 0 ? qv::bench::fork_socket_holder(join_group) : qv::bench::fork_socket_holder();
    if (pid < 0) fail("fork failed");
    children.push_back(pid);
  }
  const pid_t client = browser(rounds);
  int status = 0;
  ::waitpid(client, &status, 0);
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  interception->reset();
  work.reset();
  io.stop();
  thread.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the browser's connections failed");
  if (attributed != took_ms.size()) {
    fail(fmt::format("{} of {} flows attributed (is {} root's and not group-writable?)", attributed,
                     took_ms.size(), self.native()));
  }

  std::ranges::sort(took_ms);
  const auto at = [&took_ms](double share) {
    return took_ms[std::min(took_ms.size() - 1, static_cast<std::size_t>(share * took_ms.size()))];
  };
  fmt::print("{:<32}{:>10}\n", "extra processes", processes);
  fmt::print("{:<32}{:>10}\n", "flows", took_ms.size());
  fmt::print("{:<32}{:>10.2f}\n", "p50 set-up (ms)", at(0.5));
  fmt::print("{:<32}{:>10.2f}\n", "p99 set-up (ms)", at(0.99));
  fmt::print("{:<32}{:>10.2f}\n", "slowest set-up (ms)", took_ms.back());
  return 0;
}
