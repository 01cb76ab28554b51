/*
 * Keeps one TCP client's socket full of framed packets from a single thread that sleeps in poll.
 * start() prepares the sockets and the constructor launches run(), which accepts a client and
 * hands it to flood() until that client fails or the stop comes. Both loops also poll an eventfd,
 * and the destructor writes to it to end whichever is waiting.
 */
#include "frame_flood.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv::local_service {
namespace {

// A control packet's size, its opcode (P_CONTROL_V1, key 0) first, then bytes no key opens.
constexpr std::size_t kFrameSize = 1100;
constexpr std::size_t kBurst = 256 * 1024;

// Each frame is a two-byte big-endian length, which does not count itself, and then the packet:
// 1100 is 04 4C, making 1102 bytes. Whole frames are added until 256 KiB is reached, so 238 of
// them give 262276 bytes.
std::vector<std::uint8_t> burst() {
  std::vector<std::uint8_t> frame{kFrameSize >> 8, kFrameSize & 0xff, 0x20};
  frame.resize(2 + kFrameSize, 0xA5);
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < kBurst) bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

}  // namespace

Result<std::unique_ptr<FrameFlood>, std::string> FrameFlood::start(const std::string& address,
                                                                   std::uint16_t port) {
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const auto fail = [&](std::string_view what) {
    // The text is built before the closes, which may change errno.
    auto text = fmt::format("frame flood: {}: {}", what, std::strerror(errno));
    for (const int fd : {listen_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return unexpected(std::move(text));
  };
  if (listen_fd < 0 || stop_fd < 0) return fail("socket");
  const int reuse = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return fail(fmt::format("bind {}:{}", address, port));
  }
  if (::listen(listen_fd, 4) != 0) return fail("listen");
  return std::unique_ptr<FrameFlood>(new FrameFlood(listen_fd, stop_fd));
}

FrameFlood::FrameFlood(int listen_fd, int stop_fd) : listen_fd_(listen_fd), stop_fd_(stop_fd) {
  thread_ = std::thread([this] { run(); });
}

// Nothing reads the eventfd, so it stays readable and both flood() and run() see the stop. The
// join comes before the closes so that the thread never polls a closed descriptor.
FrameFlood::~FrameFlood() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (const int fd : {listen_fd_, stop_fd_}) ::close(fd);
}

void FrameFlood::run() {
  for (;;) {
    pollfd waiting[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // After EINTR both revents are still zero, so the loop just polls again.
    if (::poll(waiting, 2, -1) < 0 && errno != EINTR) return;
    if ((waiting[0].revents & POLLIN) != 0) return;
    if ((waiting[1].revents & POLLIN) == 0) continue;
    const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may have left between poll and accept; the socket does not block, so this only
    // goes back to waiting.
    if (peer < 0) continue;
    const bool go_on = flood(peer);
    ::close(peer);
    if (!go_on) return;
  }
}

bool FrameFlood::flood(int peer) {
  const std::vector<std::uint8_t> bytes = burst();
  std::size_t at = 0;
  for (;;) {
    pollfd waiting[2] = {{stop_fd_, POLLIN, 0}, {peer, POLLOUT, 0}};
    if (::poll(waiting, 2, -1) < 0 && errno != EINTR) return true;
    if ((waiting[0].revents & POLLIN) != 0) return false;
    if ((waiting[1].revents & (POLLERR | POLLHUP)) != 0) return true;
    if ((waiting[1].revents & POLLOUT) == 0) continue;
    // Without MSG_NOSIGNAL, writing to a client that has closed would raise SIGPIPE and by default
    // end the process.
    const auto sent = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;
    }
    written_ += static_cast<std::uint64_t>(sent);
    // A partial send resumes mid-frame, and the end wraps to 0. As the buffer holds whole frames,
    // the client sees unbroken framing: at 200000, sending 62276 bytes leads back to 0.
    at = (at + static_cast<std::size_t>(sent)) % bytes.size();
  }
}

}  // namespace qv::local_service
