/*
 * Carries packets over one non-blocking socket, as UDP datagrams or as length-prefixed TCP frames.
 * After open() and connect(), a TCP link still in progress needs finish_connect(), which also
 * flushes what send() queued meanwhile. Outgoing TCP bytes go through pending_; incoming bytes
 * gather in input_, and read_some() hands out spans into it. Those spans hold only during the
 * callbacks of receive(), which afterwards moves an incomplete frame to the front of the buffer.
 */
#include "link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "limits.hpp"

namespace qv::openvpn_core {
namespace {

std::string system_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// Takes literal addresses only, since inet_pton() resolves no names. Both address views lie over
// the same storage, and remote_size_ records which one was filled.
std::expected<Link, std::string> Link::open(const std::string& host, std::uint16_t port, bool tcp) {
  Link link;
  link.tcp_ = tcp;
  link.address_ = host;
  link.port_ = port;
  auto& v4 = reinterpret_cast<sockaddr_in&>(link.remote_);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(link.remote_);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    link.remote_size_ = sizeof v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    link.remote_size_ = sizeof v6;
  } else {
    return std::unexpected("not an IP address: " + host);
  }
  link.fd_ = ::socket(link.remote_.ss_family,
                      (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link.fd_ < 0) return std::unexpected(system_error("socket"));
  // TCP gets room for two of the largest frames, 2 * 65537 = 131074 bytes. An incomplete frame is
  // shorter than one of them, so recv() is never called with zero space, whose result of 0 would
  // look like a closed stream.
  link.input_.resize(tcp ? 2 * (limits::kMaxPacket + 2) : limits::kMaxPacket);
  link.received_.reserve(tcp ? limits::kMaxPacket / 16 : 1);
  return link;
}

Link::Link(Link&& other) noexcept {
  *this = std::move(other);
}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
    tcp_ = other.tcp_;
    connected_ = other.connected_;
    address_ = std::move(other.address_);
    port_ = other.port_;
    remote_ = other.remote_;
    remote_size_ = other.remote_size_;
    pending_ = std::move(other.pending_);
    input_ = std::move(other.input_);
    input_used_ = std::exchange(other.input_used_, 0);
    received_ = std::move(other.received_);
    bytes_in = other.bytes_in;
    bytes_out = other.bytes_out;
    packets_in = other.packets_in;
    packets_out = other.packets_out;
  }
  return *this;
}

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Link::connect() {
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote_), remote_size_) == 0) {
    connected_ = true;
    return {};
  }
  // connected_ stays false, so wants_write() holds and flush() sends nothing until
  // finish_connect() has seen the result.
  if (tcp_ && errno == EINPROGRESS) return {};
  return std::unexpected(system_error("connect"));
}

std::expected<void, std::string> Link::finish_connect() {
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR gives the outcome of the background connect. While that is still pending the method
  // succeeds without setting connected_, so it can be called again.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error == EINPROGRESS || error == EALREADY) return {};
  if (error != 0) {
    // system_error() reads errno, which getsockopt() does not set to the connection's own error.
    errno = error;
    return std::unexpected(system_error("connect"));
  }
  connected_ = true;
  return flush();
}

std::expected<void, std::string> Link::send(std::span<const std::uint8_t> packet) {
  if (packet.size() > limits::kMaxPacket) return std::unexpected(std::string("packet too large"));
  ++packets_out;
  bytes_out += packet.size();
  if (!tcp_) {
    // A datagram the socket cannot take is dropped, not queued, as UDP may lose packets anyway.
    // ECONNREFUSED reports an earlier datagram's fate, so it does not end the link either.
    if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != ENOBUFS && errno != ECONNREFUSED) {
      return std::unexpected(system_error("send"));
    }
    return {};
  }
  // The length goes high byte first: 300 bytes are framed as 1, 44. Going through pending_ even
  // when the socket is free keeps a new frame behind the rest of an older one.
  pending_.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
  pending_.push_back(static_cast<std::uint8_t>(packet.size()));
  pending_.insert(pending_.end(), packet.begin(), packet.end());
  return flush();
}

std::expected<void, std::string> Link::flush() {
  if (!connected_) return {};
  std::size_t sent = 0;
  while (sent < pending_.size()) {
    const auto written = ::send(fd_, pending_.data() + sent, pending_.size() - sent, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return std::unexpected(system_error("send"));
    }
    sent += static_cast<std::size_t>(written);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
  return {};
}

// The value is false only when a TCP peer has closed the stream; a read that found nothing is true
// with no packets added.
std::expected<bool, std::string> Link::read_some(std::vector<std::span<std::uint8_t>>& packets) {
  if (!tcp_) {
    const auto read = ::recv(fd_, input_.data(), input_.size(), 0);
    if (read < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return true;
      return std::unexpected(system_error("receive"));
    }
    ++packets_in;
    bytes_in += static_cast<std::size_t>(read);
    packets.emplace_back(input_.data(), static_cast<std::size_t>(read));
    return true;
  }
  const auto read = ::recv(fd_, input_.data() + input_used_, input_.size() - input_used_, 0);
  if (read < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    return std::unexpected(system_error("receive"));
  }
  if (read == 0) return false;
  input_used_ += static_cast<std::size_t>(read);
  std::size_t offset = 0;
  while (input_used_ - offset >= 2) {
    const std::size_t size = (std::size_t{input_[offset]} << 8) | input_[offset + 1];
    // With 10 bytes buffered, a frame of length 3 takes 5; if the next announces 8 but only 3 have
    // come, it waits for a later read.
    if (input_used_ - offset - 2 < size) break;
    ++packets_in;
    bytes_in += size;
    packets.emplace_back(input_.data() + offset + 2, size);
    offset += 2 + size;
  }
  return true;
}

}  // namespace qv::openvpn_core
