/*
 * Sends one packet each way between a link and a plain loopback server, over UDP and TCP and over
 * both address families. For each case the server is opened first so that its port is known, then
 * the link connects, sends "hello" and receives the same bytes back. The server side handles the
 * TCP length prefix by hand, which shows that the link adds it on sending and strips it on
 * receiving.
 */
#include "link.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_info.hpp"

// The transport on the loopback: the profile's remote may be an IPv4 or an IPv6 address.
namespace qv::openvpn_core {
namespace {

// A loopback server socket of `family` on a free port; closed when dropped.
struct Server {
  // -1 marks a socket that was not opened, which the destructor then leaves alone.
  int fd = -1;
  std::uint16_t port = 0;
  ~Server() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills the caller's object instead of returning one, because the ASSERT macros need a void
// function. If a later step fails, the caller's Server still closes the socket.
void open_server(Server& server, int family, bool tcp) {
  server.fd = ::socket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  ASSERT_GE(server.fd, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it back. The
  // type has room for either family.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof v4;
  }
  ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(server.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  server.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (tcp) {
    // The backlog lets the link's connection complete before the test calls accept.
    ASSERT_EQ(::listen(server.fd, 1), 0);
  }
}

// Waits up to five seconds, so a lost packet fails the test instead of hanging it.
bool readable(int fd) {
  pollfd wanted{fd, POLLIN, 0};
  return ::poll(&wanted, 1, 5000) == 1;
}

TEST(Link, CarriesPacketsToIpv4AndIpv6ServersOverUdpAndTcp) {
  struct Case {
    const char* host;
    int family;
    bool tcp;
    const char* protocol;
  };
  for (const auto& [host, family, tcp, protocol] :
       {Case{"127.0.0.1", AF_INET, false, "UDPv4"}, Case{"::1", AF_INET6, false, "UDPv6"},
        Case{"127.0.0.1", AF_INET, true, "TCPv4"}, Case{"::1", AF_INET6, true, "TCPv6"}}) {
    SCOPED_TRACE(protocol);
    Server server;
    // A failed ASSERT leaves only the helper, so this wrapper is needed to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(open_server(server, family, tcp));
    auto link = Link::open(host, server.port, tcp);
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(link->ipv6(), family == AF_INET6);
    EXPECT_EQ(link_protocol(tcp, link->ipv6()), protocol);
    ASSERT_TRUE(link->connect().has_value());

    // Over UDP the server socket itself talks to the link; over TCP the accepted one does.
    int peer = server.fd;
    if (tcp) {
      peer = ::accept(server.fd, nullptr, nullptr);
      ASSERT_GE(peer, 0);
      // The TCP connect does not wait for the handshake. The socket turns writable once it is
      // settled, and finish_connect then takes the result.
      pollfd writable{link->fd(), POLLOUT, 0};
      ASSERT_EQ(::poll(&writable, 1, 5000), 1);
      ASSERT_TRUE(link->finish_connect().has_value());
    }
    const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(link->send(hello).has_value());
    ASSERT_TRUE(readable(peer));
    std::uint8_t got[64];
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    // The sender's address is kept because the UDP server socket is not connected and needs it for
    // the answer.
    const auto size =
        ::recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    // TCP frames carry the length in front.
    const std::vector<std::uint8_t> framed = {0, 5, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + size), tcp ? framed : hello);

    const auto& answer = tcp ? framed : hello;
    const auto sent = tcp ? ::send(peer, answer.data(), answer.size(), 0)
                          : ::sendto(peer, answer.data(), answer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), from_size);
    ASSERT_EQ(sent, static_cast<ssize_t>(answer.size()));
    ASSERT_TRUE(readable(link->fd()));
    std::vector<std::vector<std::uint8_t>> packets;
    // The callback gets a view that owns no bytes, so each packet is copied before the callback
    // returns.
    auto received = link->receive([&](std::span<const std::uint8_t> packet) {
      packets.emplace_back(packet.begin(), packet.end());
    });
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_EQ(packets, std::vector<std::vector<std::uint8_t>>{hello});
    // Server closes only the listener, so the accepted socket is closed here.
    if (tcp) ::close(peer);
  }
}

TEST(Link, RefusesAHostName) {
  // A name is refused when the link is opened, and the error repeats the host as given.
  const auto link = Link::open("vpn.example", 1194, false);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "not an IP address: vpn.example");
}

}  // namespace
}  // namespace qv::openvpn_core
