// A hostile caller of the daemon's socket, for its world tests.
//
//   test_caller hold SOCKET COUNT   connects COUNT times, sends a header's first byte on each,
//                                   prints "held N" (N connected), then "closed after MS" once
//                                   the daemon closed every one
//   test_caller flood SOCKET COUNT  connects and closes COUNT times, then prints "done N"
//                                   (N connected)

#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int connected(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int hold(const char* path, int count) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pollfd> open;
  for (int i = 0; i < count; ++i) {
    const int fd = connected(path);
    if (fd < 0) continue;
    const char kind = 1;
    (void)::send(fd, &kind, 1, MSG_NOSIGNAL);
    open.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  }
  fmt::print("held {}\n", open.size());
  std::fflush(stdout);
  while (!open.empty()) {
    if (::poll(open.data(), open.size(), -1) < 0) return 1;
    std::erase_if(open, [](const pollfd& one) {
      if (one.revents == 0) return false;
      ::close(one.fd);
      return true;
    });
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  fmt::print("closed after {}\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return 0;
}

int flood(const char* path, int count) {
  int done = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = connected(path);
    if (fd < 0) continue;
    ::close(fd);
    ++done;
  }
  fmt::print("done {}\n", done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: {} hold|flood SOCKET COUNT\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const int count = std::stoi(argv[3]);
  if (mode == "hold") return hold(argv[2], count);
  if (mode == "flood") return flood(argv[2], count);
  return 2;
}
