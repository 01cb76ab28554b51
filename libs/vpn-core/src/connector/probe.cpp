/*
 * Tests a tunnel by sending one ICMP echo request through its interface and waiting for a reply.
 * The interface name comes from the descriptor; a raw socket is then bound to that interface and
 * to the source address before the request goes out. Inside, the outcome is a reply, no reply or
 * an error, and `ping` turns an error into a warning and true. The packet helpers do no I/O.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "qv/base/log.hpp"
#include "qv/base/result.hpp"
#include "qv/base/unique_fd.hpp"
#include "qv/vpn_core/tunnel_probe.hpp"

namespace qv::vpn_core::probe {
namespace {

constexpr std::string_view kProbeLog = "qv_vpn_core::engine";
constexpr std::size_t kReceiveBuffer = 256;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

using Steady = std::chrono::steady_clock;

std::string system_text(int error) {
  return std::system_category().message(error);
}

sockaddr_in socket_address(asio::ip::address_v4 address) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = 0;
  // to_uint gives the address in host byte order, while the socket structure wants network order.
  result.sin_addr.s_addr = htonl(address.to_uint());
  return result;
}

Result<void, std::string> set_receive_timeout(int fd, std::chrono::nanoseconds timeout) {
  const std::int64_t ms = receive_timeout_ms(timeout);
  timeval value{};
  // timeval takes seconds and microseconds: 1500 ms becomes 1 s and 500,000 µs.
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    return unexpected(system_text(errno));
  }
  return {};
}

// The socket bound to the interface and the source, with the request sent.
Result<void, std::string> send_request(host::Tun& tun, const base::UniqueFd& socket,
                                       const std::string& interface, asio::ip::address_v4 source,
                                       asio::ip::address_v4 destination,
                                       std::chrono::nanoseconds timeout) {
  const int fd = socket.get();
  // The interface is bound before anything is sent; otherwise the routing table could choose
  // another way out and the probe would say nothing about the tunnel.
  auto bound = tun.bind_to_device(fd, interface);
  if (!bound) return bound;
  auto timed = set_receive_timeout(fd, timeout);
  if (!timed) return timed;
  const sockaddr_in from = socket_address(source);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return unexpected(system_text(errno));
  }
  // The identifier field has 16 bits, so only the low half of the process id is used: 70000
  // becomes 4464.
  const auto request = echo_request(static_cast<std::uint16_t>(::getpid() & 0xffff));
  const sockaddr_in to = socket_address(destination);
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return unexpected(system_text(errno));
  }
  return {};
}

// Waits for an echo reply until `timeout` has passed since `sent`. Each receive waits no longer
// than what is left, so datagrams that are not replies cannot stretch the wait.
Result<bool, std::string> await_reply(const base::UniqueFd& socket, Steady::time_point sent,
                                      std::chrono::nanoseconds timeout) {
  // A longer datagram is cut to this size, which does no harm: an IPv4 header has at most 60
  // bytes, and only the ICMP type after it is read.
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  for (;;) {
    // Worked out anew on each pass. With a 3 s timeout and an unrelated datagram after 1 s, the
    // next receive waits at most 2 s.
    const auto left = timeout - (Steady::now() - sent);
    if (left <= std::chrono::nanoseconds::zero()) return false;
    auto timed = set_receive_timeout(socket.get(), left);
    if (!timed) return unexpected(std::move(timed.error()));
    const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      // An interrupted receive is not an answer, so the loop goes round again with the time that
      // is left.
      if (errno == EINTR) continue;
      // The receive time-out ran out: a real "no reply", unlike the errors below, which mean the
      // probe itself failed.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return unexpected(system_text(errno));
    }
    if (is_echo_reply(std::span(buffer.data(), static_cast<std::size_t>(received)))) return true;
  }
}

Result<bool, std::string> probe(host::Tun& tun, int descriptor, asio::ip::address_v4 source,
                                asio::ip::address_v4 destination,
                                std::chrono::nanoseconds timeout) {
  auto name = tun.tun_name(descriptor);
  if (!name) return unexpected(std::move(name.error()));
  if (::if_nametoindex(name->c_str()) == 0) return unexpected(system_text(errno));
  // Owned from here on, so the socket is closed on every return path.
  const base::UniqueFd socket(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (socket.get() < 0) return unexpected(system_text(errno));
  auto sent = send_request(tun, socket, *name, source, destination, timeout);
  if (!sent) return unexpected(std::move(sent.error()));
  // The clock starts after the request has been sent, so the setup does not use up the reply's
  // time.
  return await_reply(socket, Steady::now(), timeout);
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  // 32 bits leave room for the carries, which are folded back in after the loop. Bytes FF FF 00 02
  // add up to 0x10001, fold to 0x0002 and give the complement 0xFFFD.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t high = bytes[i];
    const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += (high << 8) | low;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::array<std::uint8_t, 16> echo_request(std::uint16_t identifier) {
  std::array<std::uint8_t, 16> request{};
  request[0] = kEchoRequest;
  request[4] = static_cast<std::uint8_t>(identifier >> 8);
  request[5] = static_cast<std::uint8_t>(identifier & 0xff);
  request[7] = 1;  // sequence
  // Computed while bytes 2 and 3 are still zero, as the checksum must not include itself. For
  // identifier 0x1234 the words 0x0800, 0x1234 and 0x0001 add up to 0x1A35, giving 0xE5CA.
  const std::uint16_t checksum = internet_checksum(request);
  request[2] = static_cast<std::uint8_t>(checksum >> 8);
  request[3] = static_cast<std::uint8_t>(checksum & 0xff);
  return request;
}

bool is_echo_reply(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || (datagram[0] >> 4) != 4) return false;
  // A first byte of 0x45 means version 4 and 5 words, so the header is 20 bytes, the datagram
  // needs at least 28, and the ICMP type is at offset 20.
  const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0f) * 4;
  if (datagram.size() < header + 8) return false;
  return datagram[header] == kEchoReply;
}

std::int64_t receive_timeout_ms(std::chrono::nanoseconds timeout) {
  // The conversion cuts off fractions, so 400 µs becomes 0 ms and is then raised to 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return std::clamp<std::int64_t>(ms, 1, kMaxReceiveTimeoutMs);
}

bool ping(host::Tun& tun, int descriptor, asio::ip::address_v4 source,
          asio::ip::address_v4 destination, std::chrono::nanoseconds timeout) {
  auto answered = probe(tun, descriptor, source, destination, timeout);
  // A probe that could not be made says nothing about the tunnel, so it must not look like a
  // missing reply.
  if (!answered) {
    base::log::warn(kProbeLog, "probing the tunnel: {}", answered.error());
    return true;
  }
  return *answered;
}

}  // namespace qv::vpn_core::probe
