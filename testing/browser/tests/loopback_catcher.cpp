/*
 * Serves connections one at a time on a thread of its own: it reads the request head, sends a
 * fixed page and stores the request line. The constructor starts the thread and the destructor
 * ends it through stopping_. mutex_ guards that flag and the stored lines, and arrived_ wakes a
 * test waiting for the first of them.
 */
#include "loopback_catcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::browser {
namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><body><h1>Return to Quorvel</h1></body></html>";

// Reads until the end of the head (or the peer stops); gives the request line.
std::string request_line(int connection) {
  std::string text;
  char buffer[4096];
  // Also ends after 10 seconds of silence or once 64 KiB have come, so a stalled client cannot
  // hold up the serving thread for good.
  while (text.find("\r\n\r\n") == std::string::npos && text.size() < 65536) {
    pollfd ready{connection, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    const auto got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Without a line break find() gives npos and the whole text is returned; a peer that sent
  // nothing gives an empty string, which serve() drops.
  return text.substr(0, text.find("\r\n"));
}

void answer(int connection) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kPage);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // send() may take only part of the reply, so the loop goes on from `sent`. MSG_NOSIGNAL makes
    // a closed peer an error here instead of a SIGPIPE that would end the test process.
    const auto wrote = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

world::Result<std::unique_ptr<LoopbackCatcher>> LoopbackCatcher::start(
    const world::Namespace& place) {
  // A socket stays in the network namespace where it was created, so the namespace must be entered
  // before socket() is called.
  auto entered = place.enter();
  if (!entered) return qv::unexpected(std::move(entered.error()));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return qv::unexpected(std::string("socket: ") + std::strerror(errno));
  // The port stays 0, so the kernel picks a free one and getsockname() reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Copied before close(), which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(listener);
    return qv::unexpected("loopback listener: " + reason);
  }
  return std::unique_ptr<LoopbackCatcher>(new LoopbackCatcher(listener, ntohs(address.sin_port)));
}

// The thread runs at once and uses the other members, so thread_ has to remain the last one
// declared.
LoopbackCatcher::LoopbackCatcher(int listener, std::uint16_t port)
    : listener_(listener), port_(port), thread_([this] { serve(); }) {}

// The lock is released before the join because serve() needs it to see the flag. The listener is
// closed only after the thread has ended.
LoopbackCatcher::~LoopbackCatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(listener_);
}

void LoopbackCatcher::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms limit lets an idle thread notice stopping_ soon.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string line = request_line(connection);
    answer(connection);
    ::close(connection);
    if (line.empty()) continue;  // a connection opened ahead and never used
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(line));
    arrived_.notify_all();
  }
}

// A request that came before the call is returned at once. It stays stored, so further calls give
// the same first line.
std::optional<std::string> LoopbackCatcher::wait_for_request(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, bound, [this] { return !requests_.empty(); })) return std::nullopt;
  return requests_.front();
}

}  // namespace qv::browser
