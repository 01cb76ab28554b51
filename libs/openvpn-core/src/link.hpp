#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// The transport to the server: a connected UDP socket, or a TCP stream whose packets carry a
// 16-bit length in front.
namespace qv::openvpn_core {

class Link {
 public:
  // A non-blocking socket for the server's address (IPv4 or IPv6); not connected yet.
  static std::expected<Link, std::string> open(const std::string& host, std::uint16_t port,
                                               bool tcp);
  Link(Link&& other) noexcept;
  Link& operator=(Link&& other) noexcept;
  ~Link();

  int fd() const { return fd_; }
  bool tcp() const { return tcp_; }
  const std::string& address() const { return address_; }
  bool ipv6() const { return remote_.ss_family == AF_INET6; }
  std::uint16_t port() const { return port_; }

  // Starts connecting; TCP may still be in progress afterwards (poll for writing).
  std::expected<void, std::string> connect();
  // A TCP connection in progress has finished: its result.
  std::expected<void, std::string> finish_connect();
  bool connected() const { return connected_; }

  // Sends one packet (TCP: framed; what the socket does not take now is kept and flushed).
  std::expected<void, std::string> send(std::span<const std::uint8_t> packet);
  std::expected<void, std::string> flush();
  bool wants_write() const { return !pending_.empty() || !connected_; }
  struct Received {
    bool open = true;         // false: the peer closed the stream
    std::size_t packets = 0;  // complete packets handed over
  };
  // Reads once and hands the complete packets to `on_packet`.
  template <class OnPacket>
  std::expected<Received, std::string> receive(OnPacket&& on_packet);

  std::uint64_t bytes_in = 0, bytes_out = 0, packets_in = 0, packets_out = 0;

 private:
  Link() = default;
  std::expected<bool, std::string> read_some(std::vector<std::span<std::uint8_t>>& packets);

  int fd_ = -1;
  bool tcp_ = false;
  bool connected_ = false;
  std::string address_;
  std::uint16_t port_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_size_ = 0;
  std::vector<std::uint8_t> pending_;  // TCP bytes the socket did not take yet
  std::vector<std::uint8_t> input_;    // TCP bytes of a frame not complete yet, or one datagram
  std::size_t input_used_ = 0;
  std::vector<std::span<std::uint8_t>> received_;  // reused by every receive
};

template <class OnPacket>
std::expected<Link::Received, std::string> Link::receive(OnPacket&& on_packet) {
  auto& packets = received_;
  packets.clear();
  const auto open = read_some(packets);
  if (!open) return std::unexpected(open.error());
  for (const auto packet : packets) on_packet(packet);
  if (tcp_ && input_used_ > 0) {
    // Keep the incomplete frame's bytes at the front.
    std::size_t start = 0;
    for (const auto packet : packets)
      start = static_cast<std::size_t>(packet.data() + packet.size() - input_.data());
    std::copy(input_.begin() + static_cast<std::ptrdiff_t>(start),
              input_.begin() + static_cast<std::ptrdiff_t>(input_used_), input_.begin());
    input_used_ -= start;
  }
  return Received{*open, packets.size()};
}

}  // namespace qv::openvpn_core
