// qv-split-client: the app of the split-proxy world, and its server. ADDRESS is an IPv4 or an
// IPv6 address.
//
//   qv-split-client tcp ADDRESS PORT   connects, prints what the server answers, exits 0
//   qv-split-client udp ADDRESS PORT   sends a datagram, prints the answer, exits 0
//   qv-split-client serve ADDRESS PORT answers every TCP connection and every datagram with the
//                                      address it came from; runs until killed
//   qv-split-client timed ADDRESS PORT as tcp, printing first the milliseconds until the connect
//                                      and until the answer's end
//   qv-split-client flood COUNT ADDRESS PORT
//                                      starts COUNT connections at once (the descriptor limit
//                                      raised to its hard limit), prints "started COUNT", then
//                                      holds them until killed

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// An IPv4 or IPv6 socket address, as the socket calls take it.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool endpoint(const char* address, const char* port, Endpoint& out) {
  out = {};
  const auto number = htons(static_cast<std::uint16_t>(std::atoi(port)));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = number;
    out.size = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, address, &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = number;
  out.size = sizeof(sockaddr_in6);
  return true;
}

// The address of a peer as text.
std::string text_of(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  }
  return text;
}

int ask(const Endpoint& server, bool timed) {
  const int fd = ::socket(server.family(), SOCK_STREAM, 0);
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);  // bounds the connect too
  const auto start = std::chrono::steady_clock::now();
  if (::connect(fd, server.address(), server.size) != 0) {
    std::perror("connect");
    return 1;
  }
  const auto connected = std::chrono::steady_clock::now();
  std::string answer;
  char buffer[256];
  for (ssize_t size; (size = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, size);
  ::close(fd);
  if (timed) {
    const auto since_start = [&](std::chrono::steady_clock::time_point at) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
    };
    std::printf("%lld %lld ", since_start(connected),
                since_start(std::chrono::steady_clock::now()));
  }
  std::printf("%s\n", answer.c_str());
  return answer.empty() ? 1 : 0;
}

int ask_udp(const Endpoint& server) {
  const int fd = ::socket(server.family(), SOCK_DGRAM, 0);
  const timeval bound{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const char question[] = "who am i";
  ::sendto(fd, question, sizeof question - 1, 0, server.address(), server.size);
  char answer[256];
  const ssize_t size = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  if (size <= 0) return 1;
  std::printf("%.*s\n", static_cast<int>(size), answer);
  return 0;
}

// Answers datagrams on the same address, on a thread of its own.
void serve_udp(const Endpoint& at) {
  const int fd = ::socket(at.family(), SOCK_DGRAM, 0);
  if (::bind(fd, at.address(), at.size) != 0) return;
  std::thread([fd] {
    for (;;) {
      char buffer[2048];
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size) < 0) {
        continue;
      }
      const std::string text = text_of(peer);
      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&peer), size);
    }
  }).detach();
}

int serve(const Endpoint& at) {
  serve_udp(at);
  const int listener = ::socket(at.family(), SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, at.address(), at.size) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    if (fd < 0) continue;
    const std::string text = text_of(peer);
    (void)::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

int flood(int count, const Endpoint& server) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  int started = 0;
  for (; started < count; ++started) {
    const int fd = ::socket(server.family(), SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      std::perror("socket");
      return 1;
    }
    ::connect(fd, server.address(), server.size);
  }
  std::printf("started %d\n", started);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  Endpoint address;
  if (argc == 5 && std::strcmp(argv[1], "flood") == 0 && endpoint(argv[3], argv[4], address)) {
    return flood(std::atoi(argv[2]), address);
  }
  if (argc != 4 || !endpoint(argv[2], argv[3], address)) {
    std::fprintf(stderr, "usage: qv-split-client tcp|timed|udp|serve ADDRESS PORT\n");
    std::fprintf(stderr, "       qv-split-client flood COUNT ADDRESS PORT\n");
    return 2;
  }
  if (std::strcmp(argv[1], "tcp") == 0) return ask(address, false);
  if (std::strcmp(argv[1], "timed") == 0) return ask(address, true);
  if (std::strcmp(argv[1], "udp") == 0) return ask_udp(address);
  if (std::strcmp(argv[1], "serve") == 0) return serve(address);
  return 2;
}
