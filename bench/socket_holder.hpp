#pragma once

// A child process that holds a bound UDP socket and a TCP listener on loopback until it is
// killed, or its parent ends: the other processes of a busy machine, for benchmarks that scan
// /proc.

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::bench {

// The child's pid (negative when fork failed); `prepare` runs first in the child.
template <class Prepare>
pid_t fork_socket_holder(Prepare prepare) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A benchmark that fails half-way leaves no holders behind.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
  prepare();
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
  (void)::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
  (void)::listen(listener, 1);
  for (;;) ::pause();
}

inline pid_t fork_socket_holder() {
  return fork_socket_holder([] {});
}

}  // namespace qv::bench
