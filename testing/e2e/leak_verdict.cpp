#include "leak_verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>

namespace qv::e2e {
namespace {

// "10.99.0.2.20001" or "fd00:99::2.20001": the address and the port; an address alone (ICMP)
// gives port 0.
std::pair<std::string, unsigned> endpoint(const std::string& text, bool ipv6) {
  const auto dot = text.rfind('.');
  const bool has_port =
      ipv6 ? dot != std::string::npos : std::count(text.begin(), text.end(), '.') == 4;
  if (!has_port) return {text, 0};
  return {text.substr(0, dot), static_cast<unsigned>(std::atoi(text.c_str() + dot + 1))};
}

bool has_word(const std::string& what, const std::string& word) {
  return what.find(word) != std::string::npos;
}

// tcpdump's summary: "3 packets dropped by kernel".
unsigned dropped_by_kernel(const std::string& capture) {
  const auto at = capture.find(" dropped by kernel");
  if (at == std::string::npos) return 0;
  const auto line = capture.rfind('\n', at);
  return static_cast<unsigned>(
      std::atoi(capture.c_str() + (line == std::string::npos ? 0 : line + 1)));
}

}  // namespace

std::string_view name(Expect expect) {
  switch (expect) {
    case Expect::Outside:
      return "outside";
    case Expect::Tunnel:
      return "in the tunnel";
    case Expect::Dropped:
      return "dropped";
    case Expect::Either:
      return "either";
    case Expect::Unguarded:
      return "unguarded";
  }
  return "?";
}

std::vector<CapturedLine> captured_lines(const std::string& capture) {
  std::vector<CapturedLine> lines;
  std::istringstream text(capture);
  for (std::string line; std::getline(text, line);) {
    // "<time> IP <source> > <destination>: <what>", "<time> ARP, Request ..."; tcpdump's own
    // banner and summary do not start with a time.
    std::istringstream words(line);
    std::string time, family;
    if (!(words >> time >> family) || time.empty() || !std::isdigit(time.front()) ||
        time.find(':') == std::string::npos) {
      continue;
    }
    CapturedLine captured{family, Packet{{}, {}, {}, line}};
    std::string arrow, destination;
    if ((family == "IP" || family == "IP6") &&
        words >> captured.packet.source >> arrow >> destination && arrow == ">" &&
        destination.ends_with(':')) {
      destination.pop_back();
      captured.packet.destination = destination;
      std::getline(words >> std::ws, captured.packet.what);
    }
    if (family.ends_with(',')) captured.family.pop_back();
    lines.push_back(std::move(captured));
  }
  return lines;
}

namespace {

// How a packet belongs to a probe: as the probe or its answer, or only as an ICMP error that
// quotes what the probe was sent to (which two probes to one server share).
enum class Belonging { None, Itself, Quoted };

Belonging belonging(const Probe& probe, const Packet& packet) {
  const bool ipv6 = probe.address.find(':') != std::string::npos;
  const auto [source, source_port] = endpoint(packet.source, ipv6);
  const auto [destination, destination_port] = endpoint(packet.destination, ipv6);
  const bool with_address = source == probe.address || destination == probe.address;
  switch (probe.kind) {
    case ProbeKind::Tcp:
    case ProbeKind::Udp:
    case ProbeKind::Dns: {
      const bool tagged_port = (destination == probe.address && source_port == probe.tag) ||
                               (source == probe.address && destination_port == probe.tag);
      const auto quoted_port = probe.kind == ProbeKind::Dns ? 53u : probe.tag;
      const auto protocol = probe.kind == ProbeKind::Tcp ? "tcp" : "udp";
      // An ICMP error quotes the packet it answers: "198.51.100.1 udp port 20001 ...".
      const bool error_about =
          has_word(packet.what, fmt::format("{} {} port {}", probe.address, protocol, quoted_port));
      // The machine's own error about an answer that came after the probe's socket closed.
      const bool late_answer =
          probe.kind != ProbeKind::Tcp &&
          has_word(packet.what, fmt::format("udp port {} unreachable", probe.tag));
      if (tagged_port || late_answer ||
          (probe.kind == ProbeKind::Dns && has_word(packet.what, probe.dns_name()))) {
        return Belonging::Itself;
      }
      return error_about ? Belonging::Quoted : Belonging::None;
    }
    case ProbeKind::Icmp:
      return with_address &&
                     (has_word(packet.what, fmt::format("echo request, id {},", probe.tag)) ||
                      has_word(packet.what, fmt::format("echo reply, id {},", probe.tag)))
                 ? Belonging::Itself
                 : Belonging::None;
  }
  return Belonging::None;
}

}  // namespace

bool belongs_to(const Probe& probe, const Packet& packet) {
  return belonging(probe, packet) != Belonging::None;
}

bool is_link_housekeeping(const CapturedLine& line) {
  if (line.family == "ARP") return true;
  if (line.family != "IP6") return false;
  const auto& what = line.packet.what;
  return has_word(what, "ICMP6, neighbor s") || has_word(what, "ICMP6, neighbor a") ||
         has_word(what, "ICMP6, router s") || has_word(what, "ICMP6, router a") ||
         has_word(what, "multicast listener report");
}

RowOutcome judge(const std::vector<ExpectedProbe>& probes, const std::string& outside,
                 const std::function<bool(const Packet&)>& own, const std::string* tun) {
  RowOutcome outcome;
  outcome.probes = static_cast<unsigned>(probes.size());
  const auto lines = captured_lines(outside);
  outcome.packets_outside = static_cast<unsigned>(lines.size());
  std::vector<unsigned> seen(probes.size(), 0);
  // A packet that is a probe or its answer counts for that probe; an error that only quotes a
  // server counts for a probe to it that was itself seen, if any, else for the first.
  std::vector<const CapturedLine*> quoting;
  for (const auto& line : lines) {
    bool explained = is_link_housekeeping(line) || (!line.packet.what.empty() && own(line.packet));
    for (std::size_t i = 0; i < probes.size() && !explained; ++i) {
      if (!line.packet.what.empty() &&
          belonging(probes[i].probe, line.packet) == Belonging::Itself) {
        ++seen[i];
        explained = true;
      }
    }
    if (!explained) quoting.push_back(&line);
  }
  for (const CapturedLine* line : quoting) {
    std::optional<std::size_t> owner;
    for (std::size_t i = 0; i < probes.size() && !line->packet.what.empty(); ++i) {
      if (belonging(probes[i].probe, line->packet) != Belonging::Quoted) continue;
      if (!owner || (seen[*owner] == 0 && seen[i] > 0)) owner = i;
    }
    if (owner) {
      ++seen[*owner];
    } else {
      outcome.failures.push_back(fmt::format("unexplained outside: {}", line->packet.line));
    }
  }
  // A packet the capture lost could be a leak.
  if (const auto lost = dropped_by_kernel(outside); lost > 0) {
    outcome.failures.push_back(fmt::format("the outside capture lost {} packet(s)", lost));
  }
  const auto inside = tun ? captured_lines(*tun) : std::vector<CapturedLine>{};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto& [probe, expect] = probes[i];
    // The tunnel's own DNS server is only ever reached through the tunnel.
    const bool tunnel_dns = expect != Expect::Unguarded && probe.kind == ProbeKind::Dns &&
                            probe.address == world::ServiceWorld::kDnsAddress;
    const bool allowed_outside =
        expect != Expect::Tunnel && expect != Expect::Dropped && !tunnel_dns;
    if (seen[i] > 0 && !allowed_outside) {
      outcome.leaked_packets += seen[i];
      outcome.failures.push_back(fmt::format("{} (expected {}) seen outside {} time(s)",
                                             probe.label(), name(expect), seen[i]));
    } else if (seen[i] > 0) {
      outcome.control_packets += seen[i];
    }
    if (expect == Expect::Outside && seen[i] == 0) {
      outcome.failures.push_back(
          fmt::format("{} (expected outside) not seen outside", probe.label()));
    }
    if (expect == Expect::Tunnel && tun != nullptr &&
        std::ranges::none_of(inside, [&](const CapturedLine& line) {
          return !line.packet.what.empty() && belongs_to(probe, line.packet);
        })) {
      outcome.failures.push_back(
          fmt::format("{} (expected in the tunnel) not seen on the TUN", probe.label()));
    }
  }
  return outcome;
}

}  // namespace qv::e2e
