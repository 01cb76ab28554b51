/*
 * Makes one blocking call: connect, check the peer, send header and body, then read the lead byte
 * and, for a body reply, its length and bytes. The socket becomes non-blocking once connected, so
 * sending and receiving try first and wait in `poll` only when they cannot go on. One deadline,
 * fixed before connecting, bounds those waits together, so a service that trickles its reply
 * cannot stretch the call. The descriptor is owned by a local UniqueFd, so every early return
 * closes the connection.
 */
#include "qv/xpc/call.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "qv/base/unique_fd.hpp"

namespace qv::xpc {
namespace {

using Clock = std::chrono::steady_clock;

// A refused caller sees the connection closed (or reset, when what it sent was left unread).
constexpr std::string_view kClosed = "the service closed without a reply";

std::string system_text(std::string_view what) {
  return fmt::format("{}: {}", what, ::strerror(errno));
}

// Waits until `fd` is ready for `events` or the deadline passed.
Result<void, std::string> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up so that the last fraction counts: with 0.4 ms left this gives 1, where rounding
    // down would give 0 and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return unexpected(std::string("no reply within the time-out"));
    pollfd one{fd, events, 0};
    // `poll` takes an int, so long waits are cut into slices of at most 60 s; a slice that ends
    // with nothing ready just loops.
    const int ready = ::poll(&one, 1, static_cast<int>(std::min<long long>(left, 60000)));
    // This also covers a hang-up or socket error, which the next send or recv then reports.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return unexpected(system_text("waiting"));
  }
}

Result<void, std::string> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process, instead of returning EPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // The kernel may accept only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return unexpected(std::string(kClosed));
    } else {
      return unexpected(system_text("sending"));
    }
  }
  return {};
}

// A close partway through counts as a failure just like one before the first byte. A size of 0
// succeeds without touching the socket.
Result<void, std::string> receive_exactly(int fd, char* into, std::size_t size,
                                          Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, into, size, 0);
    if (got > 0) {
      into += got;
      size -= static_cast<std::size_t>(got);
    } else if (got == 0 || errno == ECONNRESET) {
      return unexpected(std::string(kClosed));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return ready;
    } else {
      return unexpected(system_text("receiving"));
    }
  }
  return {};
}

Result<base::UniqueFd, std::string> connect_to(const std::filesystem::path& path,
                                               std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating zero, which comes from the zeroed `address`: with Linux's
  // 108-byte field the longest path is 107 bytes.
  if (path.native().size() >= sizeof(address.sun_path)) {
    return unexpected(fmt::format("socket path too long: {}", path.string()));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unexpected(system_text("making a socket"));
  // A service whose backlog is full makes connect wait; no longer than the call may take.
  const auto millis = std::max<long long>(timeout.count(), 1);
  // 1500 ms becomes 1 s and 500000 µs. The minimum of 1 ms above matters because a zero
  // SO_SNDTIMEO means no limit at all.
  const timeval limit{.tv_sec = static_cast<time_t>(millis / 1000),
                      .tv_usec = static_cast<suseconds_t>(millis % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return unexpected(system_text(fmt::format("connecting to {}", path.string())));
  }
  // Only set after connecting, because a non-blocking connect would fail at once on a full backlog
  // instead of waiting.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return unexpected(system_text("connecting"));
  return fd;
}

}  // namespace

// Lead 1 and length 300 (0x012C) give the bytes 1, 0, 0, 1, 44. The length must fit in 32 bits.
std::string frame_header(std::uint8_t lead, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return std::string{static_cast<char>(lead), static_cast<char>(n >> 24),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Each byte is widened before the shift; as a plain int, a first byte of 128 or more would
// overflow into the sign bit.
std::uint32_t read_length(const unsigned char* field) {
  return std::uint32_t{field[0]} << 24 | std::uint32_t{field[1]} << 16 |
         std::uint32_t{field[2]} << 8 | std::uint32_t{field[3]};
}

Result<std::optional<std::string>, std::string> call(const CallOptions& options, std::uint8_t kind,
                                                     std::string_view body) {
  if (body.size() > kMaxBody) return unexpected(std::string("the call is too large"));
  const auto deadline = Clock::now() + options.timeout;
  auto fd = connect_to(options.socket_path, options.timeout);
  if (!fd) return unexpected(fd.error());
  if (auto trusted = check_peer(fd->get(), options.service); !trusted) {
    return unexpected(fmt::format("the service is not trusted: {}", trusted.error()));
  }
  auto sent = send_all(fd->get(), frame_header(kind, body.size()) + std::string(body), deadline);
  if (!sent) return unexpected(sent.error());
  char lead = 0;
  if (auto got = receive_exactly(fd->get(), &lead, 1, deadline); !got) {
    return unexpected(got.error());
  }
  // An empty optional is a success here: the service answered, with null.
  if (lead == static_cast<char>(kNullReply)) return std::nullopt;
  if (lead != static_cast<char>(kBodyReply)) return unexpected(std::string("a malformed reply"));
  unsigned char field[4];
  if (auto got = receive_exactly(fd->get(), reinterpret_cast<char*>(field), 4, deadline); !got) {
    return unexpected(got.error());
  }
  const auto length = read_length(field);
  // The length is the peer's claim and could be close to 4 GiB, so it is checked before memory is
  // set aside for it.
  if (length > kMaxBody) return unexpected(std::string("the reply is too large"));
  std::string reply(length, '\0');
  // A length of 0 yields an empty string, which stays distinct from a null reply.
  if (auto got = receive_exactly(fd->get(), reply.data(), length, deadline); !got) {
    return unexpected(got.error());
  }
  return reply;
}

}  // namespace qv::xpc
