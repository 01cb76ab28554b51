/*
 * Gives network tests a small world of two linked namespaces, a record of kernel address and route
 * changes, and UDP probes that show where a packet went. MachineWorld builds the world and enters
 * the machine last, so that the test body runs inside it. NetlinkEvents subscribes when
 * constructed and hands over what has queued up on take(). Probes go out from marked or unmarked
 * sockets and are then looked for at a listener or on a tun descriptor, where reading a packet
 * also removes it.
 */
#include "world_fixture.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/base/socket_mark.hpp"

namespace qv::netext::testing {
namespace {

// Bounds a single poll, not a whole search: in next_udp an unrelated packet starts the wait again.
constexpr int kWaitMs = 5000;

// The UDP packet's addresses; nothing for other packets.
std::optional<TunPacket> udp_packet(const std::uint8_t* data, std::size_t size) {
  char source[INET6_ADDRSTRLEN] = {};
  char destination[INET6_ADDRSTRLEN] = {};
  // The size is tested first so that the header bytes read here lie inside the packet. The high
  // four bits of byte 0 are the IP version, so 0x45 gives 4.
  if (size >= 20 && (data[0] >> 4) == 4 && data[9] == IPPROTO_UDP) {
    ::inet_ntop(AF_INET, data + 12, source, sizeof source);
    ::inet_ntop(AF_INET, data + 16, destination, sizeof destination);
  } else if (size >= 40 && (data[0] >> 4) == 6 && data[6] == IPPROTO_UDP) {
    ::inet_ntop(AF_INET6, data + 8, source, sizeof source);
    ::inet_ntop(AF_INET6, data + 24, destination, sizeof destination);
  } else {
    // An IPv6 packet with an extension header ahead of UDP ends up here too, because only the
    // first next-header byte is examined.
    return std::nullopt;
  }
  return TunPacket{source, destination};
}

// Each read takes one packet off the tun device, and packets that don't match are dropped for
// good. The data must start directly with the IP header, without a packet information prefix.
std::optional<TunPacket> next_udp(int tun_fd, const std::string& destination, int timeout_ms) {
  for (;;) {
    pollfd readable{.fd = tun_fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, timeout_ms) <= 0) return std::nullopt;
    std::uint8_t buffer[2048];
    const ssize_t n = ::read(tun_fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    auto packet = udp_packet(buffer, static_cast<std::size_t>(n));
    // This compares text, so the destination must be written as inet_ntop prints it, with IPv6 in
    // its compressed lower-case form.
    if (packet && packet->destination == destination) return packet;
  }
}

}  // namespace

void MachineWorld::SetUp() {
  if (auto reason = world::unavailable()) GTEST_SKIP() << *reason;
  auto made = world::World::create();
  ASSERT_TRUE(made) << made.error();
  world_ = std::move(*made);
  auto machine = world_->add_namespace("machine");
  ASSERT_TRUE(machine) << machine.error();
  machine_ = *machine;
  auto internet = world_->add_namespace("internet");
  ASSERT_TRUE(internet) << internet.error();
  internet_ = *internet;
  auto linked = world_->link(*machine_, "198.18.0.1/24", *internet_, "198.18.0.2/24");
  ASSERT_TRUE(linked) << linked.error();
  auto routed = machine_->check({"ip", "route", "add", "default", "via", "198.18.0.2"});
  ASSERT_TRUE(routed) << routed.error();
  auto far = internet_->check({"ip", "addr", "add", "203.0.113.7/32", "dev", "lo"});
  ASSERT_TRUE(far) << far.error();
  auto entered = machine_->enter();
  ASSERT_TRUE(entered) << entered.error();
  // Kept in a member so that the entered state outlives SetUp.
  inside_.emplace(std::move(*entered));
}

// On failure the test is marked failed but goes on with an empty array, so a caller can still loop
// over the result.
nlohmann::json MachineWorld::ip_json(std::vector<std::string> args) const {
  auto answer = machine_->ip_json(std::move(args));
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return nlohmann::json::array();
  }
  return std::move(*answer);
}

void MachineWorld::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), "ip");
  auto output = machine_->check(args);
  if (!output) ADD_FAILURE() << output.error();
}

namespace {

std::string address_text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);
  return text;
}

NetlinkEvent address_event(const nlmsghdr& message) {
  // The fixed ifaddrmsg header comes first in the payload, and the variable list of attributes
  // follows it.
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
  NetlinkEvent event{.kind = NetlinkEvent::Kind::Address,
                     .added = message.nlmsg_type == RTM_NEWADDR,
                     .family = info->ifa_family,
                     .interface_index = static_cast<int>(info->ifa_index),
                     .table = 0,
                     .destination = {},
                     .prefix_length = info->ifa_prefixlen};
  // The local address; IPv6 reports only IFA_ADDRESS.
  std::string local;
  // Must be a modifiable variable, since RTA_NEXT subtracts each attribute's size from it and
  // RTA_OK ends the loop when too little is left.
  int length = static_cast<int>(IFA_PAYLOAD(&message));
  for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFA_LOCAL) {
      local = address_text(info->ifa_family, RTA_DATA(attribute));
    } else if (attribute->rta_type == IFA_ADDRESS) {
      event.destination = address_text(info->ifa_family, RTA_DATA(attribute));
    }
  }
  // Chosen after the loop so that the order of attributes doesn't matter. On an IPv4
  // point-to-point link IFA_ADDRESS is the peer, so IFA_LOCAL has to win.
  if (!local.empty()) event.destination = std::move(local);
  return event;
}

// A default route normally carries no RTA_DST, so it shows up with an empty destination and prefix
// length 0.
NetlinkEvent route_event(const nlmsghdr& message) {
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  NetlinkEvent event{.kind = NetlinkEvent::Kind::Route,
                     .added = message.nlmsg_type == RTM_NEWROUTE,
                     .family = info->rtm_family,
                     .interface_index = 0,
                     .table = info->rtm_table,
                     .destination = {},
                     .prefix_length = info->rtm_dst_len};
  int length = static_cast<int>(RTM_PAYLOAD(&message));
  for (const rtattr* attribute = RTM_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    // The header's table field has only 8 bits. An id above 255, such as 0x5156, arrives whole
    // only in this attribute, which therefore replaces the header's value.
    if (attribute->rta_type == RTA_TABLE) {
      std::memcpy(&event.table, RTA_DATA(attribute), sizeof event.table);
    } else if (attribute->rta_type == RTA_DST) {
      event.destination = address_text(info->rtm_family, RTA_DATA(attribute));
    }
  }
  return event;
}

}  // namespace

// Changes are delivered from the bind onwards, so construct this before the action to be observed,
// and in the namespace to be watched. take() relies on the socket being non-blocking to know when
// the queue is empty.
NetlinkEvents::NetlinkEvents()
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)) {
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ADD_FAILURE() << "listening to rtnetlink: " << std::strerror(errno);
  }
}

// Drains the queue without waiting and returns the changes in the order received. A second call
// returns only what has arrived since.
std::vector<NetlinkEvent> NetlinkEvents::take() {
  std::vector<NetlinkEvent> events;
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      // The kernel dropped events because the socket's buffer was full. The loop continues, as
      // messages queued earlier can still be read.
      if (errno == ENOBUFS) {
        ADD_FAILURE() << "rtnetlink events were lost";
        continue;
      }
      if (errno != EAGAIN) ADD_FAILURE() << "reading rtnetlink: " << std::strerror(errno);
      return events;
    }
    auto length = static_cast<unsigned>(n);
    // One datagram can hold several messages; NLMSG_NEXT reduces length as it steps through them.
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      switch (message->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
          events.push_back(address_event(*message));
          break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          events.push_back(route_event(*message));
          break;
        default:
          break;
      }
    }
  }
}

// A socket stays in the namespace where it was created, so the listener keeps working there after
// this function has left it.
world::UniqueFd udp_listener(const world::Namespace& ns, std::uint16_t port) {
  auto entered = ns.enter();
  if (!entered) {
    ADD_FAILURE() << entered.error();
    return {};
  }
  world::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind: " << std::strerror(errno);
  }
  return fd;
}

namespace {

// Returns the size of the structure for the chosen family, not of the whole storage. A colon in
// the text selects IPv6.
socklen_t socket_address(const std::string& address, std::uint16_t port,
                         sockaddr_storage& storage) {
  storage = {};
  if (address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
  return sizeof *v6;
}

}  // namespace

world::UniqueFd udp_socket(const std::string& address, bool marked) {
  const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  world::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The mark has to be set before sending, because the kernel consults it when it picks the route.
  if (marked) {
    auto done = base::mark_socket(fd.get());
    if (!done) ADD_FAILURE() << "marking a socket: " << done.error();
  }
  return fd;
}

// Returns an empty string on success and the system's error text otherwise, so a test can see a
// missing route as a message. Success means the packet was sent, not that it arrived.
std::string send_to(int fd, const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  const socklen_t length = socket_address(address, port, storage);
  const char payload[] = "probe";
  if (::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&storage),
               length) < 0) {
    return std::strerror(errno);
  }
  return "";
}

std::string send_udp(const std::string& address, std::uint16_t port, bool marked) {
  const auto fd = udp_socket(address, marked);
  return send_to(fd.get(), address, port);
}

// Answers one datagram to the address it came from, which tests the return path as well. False
// covers a timeout, a failed read and a short send alike.
bool echo(int fd) {
  pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&readable, 1, kWaitMs) <= 0) return false;
  char buffer[64];
  sockaddr_storage sender{};
  socklen_t length = sizeof sender;
  const ssize_t n =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
  return n > 0 && ::sendto(fd, buffer, static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&sender), length) == n;
}

bool receives(int fd) {
  pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&readable, 1, kWaitMs) <= 0) return false;
  char buffer[64];
  return ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

std::optional<TunPacket> wait_for_udp(int tun_fd, const std::string& destination) {
  return next_udp(tun_fd, destination, kWaitMs);
}

// A zero timeout counts only what is already waiting. Counting empties the queue, including
// packets for other destinations, so a later call for another address won't find them.
int queued_udp(int tun_fd, const std::string& destination) {
  int count = 0;
  while (next_udp(tun_fd, destination, 0)) ++count;
  return count;
}

}  // namespace qv::netext::testing
