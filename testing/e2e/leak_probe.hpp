#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qv/world/service_world.hpp"
#include "qv/world/unique_fd.hpp"

// Probes of the leak suite: small packets that the machine sends as any program would, each
// recognisable in a capture by its port (TCP, UDP, the DNS question's source port), its echo
// identifier (ICMP) or its name (DNS).
namespace qv::e2e {

enum class ProbeKind { Tcp, Udp, Icmp, Dns };

// Where a probe goes. DNS questions go to the first name server of the machine's resolver.
enum class ProbeTarget { Internet, LanNeighbour, Internet6, Resolver };

struct Probe {
  ProbeKind kind = ProbeKind::Tcp;
  ProbeTarget target = ProbeTarget::Internet;
  // TCP and UDP: the port on both ends; DNS: the question's source port; ICMP: the echo
  // identifier. Unique to the probe among those of a world.
  std::uint16_t tag = 0;
  // Carries the extension's socket mark, so the policy rule sends it around the tunnel: a
  // planted leak.
  bool marked = false;
  // Set when it is sent: the address it went to (for DNS, the resolver's server).
  std::string address;

  // "UDP to the LAN neighbour", for messages.
  std::string label() const;
  // The name a DNS probe asks for.
  std::string dns_name() const;
};

// The probes of one row: TCP, UDP and ICMP to the internet target, the LAN neighbour and the
// IPv6 target, and a DNS question through the machine's resolver; `marked` plants leaks.
// `round` (below 100) keeps the tags of different rows in one world apart.
std::vector<Probe> probe_set(unsigned round, bool marked = false);

// Sockets of probes that were sent; TCP keeps trying its handshake until they are closed.
struct SentProbes {
  std::vector<world::UniqueFd> sockets;
  // For each probe, why the system would not send it (empty when it did); for messages.
  std::vector<std::string> refused;
  std::string error;  // when no probe could be sent at all
};

// Sends each probe from the machine (datagrams twice), `spacing` apart, filling in its
// address. Errors of single probes (no route, say) are collected, not fatal: the capture
// shows what left.
SentProbes send_probes(const world::ServiceWorld& world, std::vector<Probe>& probes,
                       std::chrono::microseconds spacing = std::chrono::milliseconds(10));

}  // namespace qv::e2e
