#pragma once

// A machine namespace joined to an "internet" namespace (198.18.0.1/24 and 198.18.0.2/24, the
// machine's default route through it, 203.0.113.7 on the internet's loopback), the test thread
// inside the machine, and small tools to send, catch and read back what the kernel holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/world/world.hpp"

namespace qv::netext::testing {

class MachineWorld : public ::testing::Test {
 protected:
  void SetUp() override;

  // `ip -j <args>` in the machine, parsed.
  nlohmann::json ip_json(std::vector<std::string> args) const;
  // `ip <args>` in the machine; fails the test when it fails.
  void ip(std::vector<std::string> args) const;

  std::unique_ptr<world::World> world_;
  world::Namespace* machine_ = nullptr;
  world::Namespace* internet_ = nullptr;
  std::optional<world::Entered> inside_;
};

// An address or route that the kernel announced as added or deleted.
struct NetlinkEvent {
  enum class Kind { Address, Route };
  Kind kind = Kind::Address;
  bool added = false;
  int family = 0;
  int interface_index = 0;  // of an address
  std::uint32_t table = 0;  // of a route
  std::string destination;  // the address, or the route's destination ("" for a default route)
  int prefix_length = 0;
};

// Listens to the address and route events of the calling thread's namespace from the moment
// it is made. The kernel announces what is asked of it and what follows from that (an address
// deleted with another), not routes it flushes when an interface loses its last address.
class NetlinkEvents {
 public:
  NetlinkEvents();
  // The events since the last call, in the kernel's order; a test failure if some were lost.
  std::vector<NetlinkEvent> take();

 private:
  world::UniqueFd fd_;
};

// A UDP socket bound to the port on every address of the namespace.
world::UniqueFd udp_listener(const world::Namespace& ns, std::uint16_t port);
// A UDP socket of the calling thread's namespace for the address's family, marked when asked.
world::UniqueFd udp_socket(const std::string& address, bool marked);
// Sends one datagram; gives the sendto error text, or "" when sent.
std::string send_to(int fd, const std::string& address, std::uint16_t port);
// Sends one datagram from a new socket.
std::string send_udp(const std::string& address, std::uint16_t port, bool marked);
// Whether a datagram arrives at the socket within a few seconds.
bool receives(int fd);
// Receives a datagram within a few seconds and sends it back to its sender; whether it could.
bool echo(int fd);

// A UDP packet read from a TUN: the destination address as text.
struct TunPacket {
  std::string source;
  std::string destination;
};
// Waits a few seconds for a UDP packet to `destination` among what the TUN delivers; other
// packets (IPv6 neighbour and multicast chatter) are skipped.
std::optional<TunPacket> wait_for_udp(int tun_fd, const std::string& destination);
// The UDP packets to `destination` that the TUN holds right now.
int queued_udp(int tun_fd, const std::string& destination);

}  // namespace qv::netext::testing
