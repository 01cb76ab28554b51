#pragma once

#include <functional>
#include <string>
#include <vector>

#include "leak_probe.hpp"
#include "product_world.hpp"

// Judging one row of the leak suite: which probes a capture on the machine's outside
// interface shows, against what the row expects of each.
namespace qv::e2e {

enum class Expect {
  Outside,    // leaves in the clear (the positive controls)
  Tunnel,     // goes into the TUN, never outside in the clear
  Dropped,    // held by the block: never outside
  Either,     // outside or not, but never in the clear to the tunnel's own DNS server
  Unguarded,  // no promise at all: nothing of the product runs to keep one
};

std::string_view name(Expect expect);

struct ExpectedProbe {
  Probe probe;
  Expect expect = Expect::Outside;
};

// What a capture printed, one line a packet: IPv4 and IPv6 packets as Packet ("IP" or
// "IP6" in `family`), any other line (ARP) with only `line` and `family` set.
struct CapturedLine {
  std::string family;
  Packet packet;
};
std::vector<CapturedLine> captured_lines(const std::string& capture);

// Whether the packet belongs to the probe: the probe itself, its answer, or an error about it.
bool belongs_to(const Probe& probe, const Packet& packet);

// Housekeeping of the link that may always appear: ARP, IPv6 neighbour and router discovery
// and the multicast listener reports that neighbour discovery's groups need.
bool is_link_housekeeping(const CapturedLine& line);

struct RowOutcome {
  std::vector<std::string> failures;  // empty: the row holds
  unsigned probes = 0;
  unsigned packets_outside = 0;  // every line of the outside capture
  unsigned leaked_packets = 0;   // probe packets outside where the row allows none
  unsigned control_packets = 0;  // probe packets outside where the row expects them
};

// Judges a row. `own` tells the extension's own traffic; `tun`, when given, is the capture on
// the TUN, where every probe expected in the tunnel must appear.
RowOutcome judge(const std::vector<ExpectedProbe>& probes, const std::string& outside,
                 const std::function<bool(const Packet&)>& own, const std::string* tun = nullptr);

}  // namespace qv::e2e
