// Connects as the world tests' browser: "tcp <address> <port>" prints what the server sends
// until it closes; "udp <address> <port>" sends one datagram and prints "sent", or the error
// of the send or of a refusal that comes back. An error prints "error: <text>" and exits 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::printf("error: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s tcp|udp <address> <port>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  sockaddr_storage address{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, argv[2], &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, argv[2], &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    std::fprintf(stderr, "%s is no address\n", argv[2]);
    return 2;
  }
  const int fd = ::socket(address.ss_family, mode == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    return fail("connect");
  }
  if (mode == "udp") {
    if (::send(fd, "ping", 4, 0) != 4) return fail("send");
    // A refusal arrives as an ICMP error on the connected socket.
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 500) > 0) {
      char byte = 0;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN) return fail("recv");
    }
    std::printf("sent\n");
    return 0;
  }
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return fail("read");
    if (n == 0) return 0;
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
  }
}
