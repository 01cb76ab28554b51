// Time to find the app behind an intercepted TCP flow (NETLINK_SOCK_DIAG for the socket's
// inode, then the /proc scan for the process holding it) on a machine with many processes that
// hold sockets of their own.
//
// The benchmark forks N processes (default 500) that each hold a bound UDP socket and a TCP
// listener, then times the look-up of a TCP connection the benchmark itself holds, many times,
// and reports the median and slowest look-up. A flow's set-up waits for this look-up before
// its rules are checked.
//
// Usage (root, to read every process's descriptors): qv_bench_flow_owner [processes] [rounds]
// Exit status: 0 done, 2 a step failed, 77 not root.

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "qv/netext/process_table.hpp"
#include "socket_holder.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "qv_bench_flow_owner: {}\n", what);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    fmt::print("qv_bench_flow_owner: needs root\n");
    return 77;
  }
  const int processes = argc > 1 ? std::max(0, std::atoi(argv[1])) : 500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = qv::bench::fork_socket_holder();
    if (pid < 0) fail("fork failed");
    children.push_back(pid);
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket app(io);
  app.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  const auto local = app.local_endpoint();
  const auto remote = app.remote_endpoint();
  const qv::netext::SocketAddress from{AF_INET, local.address().to_string(), local.port()};
  const qv::netext::SocketAddress to{AF_INET, remote.address().to_string(), remote.port()};

  std::vector<double> took_ms;
  for (int round = 0; round < rounds; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    const auto owner = qv::netext::find_socket_owner(IPPROTO_TCP, from, to);
    const auto took = std::chrono::steady_clock::now() - begin;
    if (!owner.sourceAppAuditToken || owner.sourceAppAuditToken->pid != ::getpid()) {
      fail("the look-up did not find this process");
    }
    took_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }

  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);

  std::ranges::sort(took_ms);
  fmt::print("{:<32}{:>10}\n", "extra processes", processes);
  fmt::print("{:<32}{:>10}\n", "look-ups", rounds);
  fmt::print("{:<32}{:>10.2f}\n", "median look-up (ms)", took_ms[took_ms.size() / 2]);
  fmt::print("{:<32}{:>10.2f}\n", "slowest look-up (ms)", took_ms.back());
  return 0;
}
