/*
 * Builds small numbered probes and sends them from inside a machine's network, one socket for
 * each. A probe's tag is the thread through the code: the set hands tags out in order, and sending
 * puts the tag into the source port or the echo identifier, and into the name a DNS probe asks
 * for, so that a capture can be matched to the probe. Sending fills in the addresses and returns
 * the open sockets with the reasons for refusals, and the caller decides when to close them.
 */
#include "leak_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qv/base/socket_mark.hpp"

namespace qv::e2e {
namespace {

using world::ServiceWorld;

constexpr std::uint16_t kFirstTag = 20000;  // below the system's ephemeral ports
// A set uses 10 tags, so 20 leaves a gap between rounds. The highest round, 99, ends at 20000 +
// 1980 + 9 = 21989.
constexpr unsigned kTagsPerRound = 20;

// An address and port in whichever family the address is.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// Takes numeric addresses only. A host name, or the empty string that stands for a missing name
// server, gives nullopt, which send_one reports as a refusal.
std::optional<SocketAddress> socket_address(const std::string& address, std::uint16_t port) {
  SocketAddress result;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
    return result;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
    result.family = AF_INET6;
    return result;
  }
  return std::nullopt;
}

// The address itself is left at zero, which is the wildcard in both families.
SocketAddress any_address(int family, std::uint16_t port) {
  SocketAddress result;
  result.family = family;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
  }
  return result;
}

// The first "nameserver" of a resolv.conf.
std::string first_name_server(const std::filesystem::path& resolv_conf) {
  std::ifstream in(resolv_conf);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") return value;
  }
  return {};
}

std::string destination_of(const world::ServiceWorld& world, ProbeTarget target) {
  switch (target) {
    case ProbeTarget::Internet:
      return std::string(ServiceWorld::kTargetAddress);
    case ProbeTarget::LanNeighbour:
      return std::string(ServiceWorld::kLanNeighbourAddress);
    case ProbeTarget::Internet6:
      return std::string(ServiceWorld::kTargetAddress6);
    case ProbeTarget::Resolver:
      return first_name_server(world.resolv_conf());
  }
  return {};
}

// The Internet checksum: 16-bit words in network order are added, a last odd byte counts as the
// high half of a word, and carries above 16 bits are folded back in before the complement is
// taken.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 != 0) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An echo request; the kernel fills in ICMPv6's checksum itself.
std::vector<std::uint8_t> echo_request(int family, std::uint16_t identifier) {
  std::vector<std::uint8_t> packet(16, 0);
  packet[0] = family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  packet[4] = identifier >> 8;
  packet[5] = identifier & 0xff;
  packet[7] = 1;  // sequence number
  if (family == AF_INET) {
    // Bytes 2 and 3 must still be zero here, as they are part of the sum. For identifier 20002
    // (0x4E22) the words 0x0800, 0x4E22 and 0x0001 add up to 0x5623, so the checksum is 0xA9DC.
    const auto sum = checksum(packet.data(), packet.size());
    packet[2] = sum >> 8;
    packet[3] = sum & 0xff;
  }
  return packet;
}

// A DNS question for an A record, with recursion desired.
std::vector<std::uint8_t> dns_question(std::uint16_t id, std::string_view name) {
  std::vector<std::uint8_t> packet = {static_cast<std::uint8_t>(id >> 8),
                                      static_cast<std::uint8_t>(id & 0xff),
                                      0x01,
                                      0x00,
                                      0,
                                      1,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0};
  std::istringstream labels{std::string(name)};
  for (std::string label; std::getline(labels, label, '.');) {
    // Each label goes out as its length and then its bytes, so "probe-20009" is preceded by 11. A
    // label must stay below 64 bytes, because DNS gives the two top bits of the length another
    // meaning.
    packet.push_back(static_cast<std::uint8_t>(label.size()));
    packet.insert(packet.end(), label.begin(), label.end());
  }
  // The zero length ends the name; type 1 (A) and class 1 (IN) follow, two bytes each.
  packet.insert(packet.end(), {0, 0, 1, 0, 1});
  return packet;
}

// Reads errno, so it must be called straight after the failing call, before another one can change
// it.
std::string system_error(std::string_view doing) {
  return fmt::format("{}: {}", doing, std::strerror(errno));
}

// Sends one probe on a new socket and gives the socket, which stays open.
Result<world::UniqueFd, std::string> send_one(const Probe& probe) {
  // Raw sockets take no port (an IPv6 one refuses any but 0).
  const std::uint16_t remote_port = probe.kind == ProbeKind::Dns    ? 53
                                    : probe.kind == ProbeKind::Icmp ? 0
                                                                    : probe.tag;
  const auto remote = socket_address(probe.address, remote_port);
  if (!remote) return qv::unexpected(fmt::format("no address \"{}\"", probe.address));
  const bool raw = probe.kind == ProbeKind::Icmp;
  const int type = probe.kind == ProbeKind::Tcp ? SOCK_STREAM : raw ? SOCK_RAW : SOCK_DGRAM;
  const int protocol = !raw                        ? 0
                       : remote->family == AF_INET ? static_cast<int>(IPPROTO_ICMP)
                                                   : static_cast<int>(IPPROTO_ICMPV6);
  // Non-blocking, so that a TCP probe nobody answers does not hold up those after it.
  // Close-on-exec keeps a child process from inheriting the socket and holding it open after its
  // owner closes it.
  world::UniqueFd fd(::socket(remote->family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd) return qv::unexpected(system_error("socket"));
  // The mark has to be set before connect or sendto, since the route is chosen by it when the
  // first packet leaves.
  if (probe.marked) {
    if (auto marked = base::mark_socket(fd.get()); !marked) {
      return qv::unexpected(fmt::format("marking: {}", marked.error()));
    }
  }
  if (!raw) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Binding to the tag makes it the source port. For DNS that is the only port carrying it, as
    // the remote one is 53.
    const auto local = any_address(remote->family, probe.tag);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
      return qv::unexpected(system_error("bind"));
    }
  }
  const auto* to = reinterpret_cast<const sockaddr*>(&remote->storage);
  if (probe.kind == ProbeKind::Tcp) {
    // EINPROGRESS is the normal outcome here: the first SYN is on its way, and the kernel repeats
    // it for as long as the returned descriptor stays open.
    if (::connect(fd.get(), to, remote->length) != 0 && errno != EINPROGRESS) {
      return qv::unexpected(system_error("connect"));
    }
    return fd;
  }
  std::vector<std::uint8_t> payload;
  switch (probe.kind) {
    case ProbeKind::Icmp:
      payload = echo_request(remote->family, probe.tag);
      break;
    case ProbeKind::Dns:
      payload = dns_question(probe.tag, probe.dns_name());
      break;
    default: {
      const auto label = probe.label();
      payload.assign(label.begin(), label.end());
    }
  }
  // Twice, as TCP sends its handshake again: a capture that misses one packet (tcpdump on a
  // TUN now and then counts one as dropped by the kernel) still sees the probe.
  for (int copy = 0; copy < 2; ++copy) {
    if (::sendto(fd.get(), payload.data(), payload.size(), 0, to, remote->length) < 0) {
      return qv::unexpected(system_error("sendto"));
    }
  }
  return fd;
}

}  // namespace

// Both tables are indexed by the enum's value, so they must keep the order of ProbeKind and
// ProbeTarget. The text is also the payload of UDP probes, for example "UDP to the LAN neighbour
// (tag 20004)".
std::string Probe::label() const {
  static constexpr std::array<std::string_view, 4> kinds = {"TCP", "UDP", "ICMP", "DNS"};
  static constexpr std::array<std::string_view, 4> targets = {
      "the internet target", "the LAN neighbour", "the IPv6 target", "the resolver"};
  return fmt::format("{}{} to {} (tag {})", marked ? "marked " : "", kinds[static_cast<int>(kind)],
                     targets[static_cast<int>(target)], tag);
}

// With the tag in the name, a question can still be recognised when a resolver passes it on from
// another port.
std::string Probe::dns_name() const {
  return fmt::format("probe-{}.{}", tag, ServiceWorld::kTargetName);
}

std::vector<Probe> probe_set(unsigned round, bool marked) {
  std::vector<Probe> probes;
  // Round 3 starts at 20060: TCP, UDP and ICMP to the internet target take 20060 to 20062, and the
  // DNS question comes last with 20069.
  auto tag = static_cast<std::uint16_t>(kFirstTag + round * kTagsPerRound);
  for (const auto target :
       {ProbeTarget::Internet, ProbeTarget::LanNeighbour, ProbeTarget::Internet6}) {
    for (const auto kind : {ProbeKind::Tcp, ProbeKind::Udp, ProbeKind::Icmp}) {
      probes.push_back({kind, target, tag++, marked, {}});
    }
  }
  probes.push_back({ProbeKind::Dns, ProbeTarget::Resolver, tag++, marked, {}});
  return probes;
}

SentProbes send_probes(const world::ServiceWorld& world, std::vector<Probe>& probes,
                       std::chrono::microseconds spacing) {
  SentProbes sent;
  // Keeps one entry per probe, in the same order. The list of sockets holds successes only, so
  // after a refusal its indexes no longer match the probes.
  sent.refused.resize(probes.size());
  // A thread of its own enters the machine: its sockets belong to the machine's network.
  std::thread sender([&] {
    auto entered = world.machine().enter();
    if (!entered) {
      sent.error = entered.error();
      // Nothing was tried then: the refusals and addresses stay empty, and error is the only sign
      // of it.
      return;
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      // Spaced a little, so that a capture on the TUN keeps up.
      if (i > 0) std::this_thread::sleep_for(spacing);
      // Read just before sending, as a resolver reads its file just before it asks.
      probes[i].address = destination_of(world, probes[i].target);
      auto socket = send_one(probes[i]);
      if (socket) {
        sent.sockets.push_back(std::move(*socket));
      } else {
        sent.refused[i] = socket.error();
      }
    }
  });
  // The thread works on this function's locals by reference, so it must end before they are
  // returned.
  sender.join();
  return sent;
}

}  // namespace qv::e2e
