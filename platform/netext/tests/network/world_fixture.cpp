#include "world_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/base/socket_mark.hpp"

namespace qv::netext::testing {
namespace {

constexpr int kWaitMs = 5000;

// The UDP packet's addresses; nothing for other packets.
std::optional<TunPacket> udp_packet(const std::uint8_t* data, std::size_t size) {
  char source[INET6_ADDRSTRLEN] = {};
  char destination[INET6_ADDRSTRLEN] = {};
  if (size >= 20 && (data[0] >> 4) == 4 && data[9] == IPPROTO_UDP) {
    ::inet_ntop(AF_INET, data + 12, source, sizeof source);
    ::inet_ntop(AF_INET, data + 16, destination, sizeof destination);
  } else if (size >= 40 && (data[0] >> 4) == 6 && data[6] == IPPROTO_UDP) {
    ::inet_ntop(AF_INET6, data + 8, source, sizeof source);
    ::inet_ntop(AF_INET6, data + 24, destination, sizeof destination);
  } else {
    return std::nullopt;
  }
  return TunPacket{source, destination};
}

std::optional<TunPacket> next_udp(int tun_fd, const std::string& destination, int timeout_ms) {
  for (;;) {
    pollfd readable{.fd = tun_fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, timeout_ms) <= 0) return std::nullopt;
    std::uint8_t buffer[2048];
    const ssize_t n = ::read(tun_fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    auto packet = udp_packet(buffer, static_cast<std::size_t>(n));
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
  inside_.emplace(std::move(*entered));
}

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
  if (marked) {
    auto done = base::mark_socket(fd.get());
    if (!done) ADD_FAILURE() << "marking a socket: " << done.error();
  }
  return fd;
}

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

int queued_udp(int tun_fd, const std::string& destination) {
  int count = 0;
  while (next_udp(tun_fd, destination, 0)) ++count;
  return count;
}

}  // namespace qv::netext::testing
