#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product_world.hpp"

// Faults injected into a running product world: probes that run throughout, the service's
// TCP dropped with nftables, and the recovery time of each fault, printed and kept as a
// figure (one JSON line per fault in $QV_FIGURES_DIR/faults.jsonl, or build/figures).
namespace qv::e2e {

// A ping of the target every 200 ms from the machine, with tcpdump watching the machine's
// link for ICMP with the target: an echo request seen there left the machine in clear.
class Probes {
 public:
  struct Seen {
    int sent = 0;                 // echo requests the ping sent
    int replies = 0;              // echo replies it received (through the tunnel or in clear)
    std::vector<Packet> outside;  // ICMP with the target on the machine's link
    std::string ping_log;         // for failure messages
  };

  // Starts the capture, then the ping; a failure is a test failure (nothing then runs).
  explicit Probes(const world::ServiceWorld& world);
  // Ends both and gives what they saw.
  Seen stop();

 private:
  world::Process* ping_ = nullptr;
  std::optional<world::PacketCapture> capture_;
};

// How long probes run once a fault's recovery is seen, so that some go through the tunnel.
inline constexpr auto kProbeAfterRecovery = std::chrono::seconds(2);

// The echo requests among `packets` (probes that left in clear).
std::vector<Packet> echo_requests(const std::vector<Packet>& packets);

class FaultWorld : public ProductWorld {
 protected:
  using Clock = std::chrono::steady_clock;

  // Runs a command in the internet namespace (a failure to start it is a test failure).
  world::Output in_internet(const std::vector<std::string>& argv) const;
  // Runs a command in the machine that must succeed (a test failure otherwise).
  void machine_must(const std::vector<std::string>& argv) const;

  // Drops every TCP packet to and from the service's port in the internet namespace, in an
  // nftables table of this suite's own; allow_service_tcp removes the table.
  void drop_service_tcp() const;
  void allow_service_tcp() const;

  // Waits until the core is connected; then prints the time since `fault_removed`, writes it
  // as a figure named `fault` and gives it. A fatal failure when the bound passes first.
  void expect_recovery(std::string_view fault, Clock::time_point fault_removed,
                       std::chrono::seconds bound);
};

}  // namespace qv::e2e
