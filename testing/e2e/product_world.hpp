#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "qv/netext/client.hpp"
#include "qv/world/service_world.hpp"

// The whole product in a service world: tunnel-extension runs in the machine namespace as the
// system's VPN service would, and the test drives it through the service's socket, as the app
// and qv-vpn-ctl do. Each test gets a world of its own; tear-down stops the tunnel, the
// extension and then the world, whatever the test left running.
namespace qv::e2e {

using Json = nlohmann::json;

// The capture words for ServiceWorld::capture: every IPv4 packet.
inline const std::vector<std::string> kIpv4Packets = {"ip"};

// One IPv4 packet as `tcpdump -n` prints it: "10.99.0.2.40000", "10.99.0.1.51820", and what
// follows ("UDP, length 148", "Flags [S], ...", "ICMP echo request, ...").
struct Packet {
  std::string source;
  std::string destination;
  std::string what;
  std::string line;
};

// The IPv4 packets of a tcpdump output (its banner and summary left out).
std::vector<Packet> packets(const std::string& capture);

// The packets' lines, for failure messages.
std::string describe(const std::vector<Packet>& packets);

// Whether `packet` is the extension's own: WireGuard UDP with the service's server, or TCP
// with the service's API.
bool is_wireguard(const Packet& packet);
bool is_service_api(const Packet& packet);
// TCP with the service's Tessline server.
bool is_stealth_server(const Packet& packet);
// Anything to or from the service's OpenVPN servers' address (UDP, TCP, and ICMP errors about
// its ports).
bool is_openvpn_server(const Packet& packet);
// The internet side's answer to WireGuard packets for a dead server.
bool is_wireguard_refused(const Packet& packet);

// A file's whole content (empty when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// The CPU time process `pid` has used so far (user and system), from /proc; zero when it
// cannot be read.
std::chrono::duration<double> process_cpu(pid_t pid);

class ProductWorld : public ::testing::Test {
 protected:
  static constexpr std::string_view kLocation = "local";
  static constexpr std::string_view kToken = "e2e-token";

  void SetUp() override;
  void TearDown() override;

  // Stores the VPN configuration whose "settings" text is `settings`.
  void save_settings(const Json& settings);
  // Asks the service to start the tunnel, connecting to kLocation with kToken.
  void start();
  // Asks the service to stop the tunnel and waits until it is down.
  void stop();
  // Turns On-Demand off in the saved configuration, as a user's disconnect does.
  void disarm_on_demand();
  // Waits until the service reports the tunnel down (a test failure when it stays up).
  void wait_until_down();

  // The core's state, from its answer to `get_state`.
  Result<Json, std::string> get_state();
  // Asks the core again and again until its state has `type` or `bound` has passed; gives the
  // last state (an object with "error" when the core could not be asked).
  Json wait_for_state(std::string_view type, std::chrono::seconds bound);
  // Sends one app request ({"type": ...}) and gives the first line of the core's answer.
  Result<Json, std::string> request(const Json& request);

  // The service's status of the tunnel.
  netext::VpnStatus service_status();

  // Checks `done` every 100 ms until it holds (true) or `bound` has passed (false).
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds bound);

  // save_settings, start and wait until the core is connected (a fatal failure otherwise).
  void connect(const Json& settings);

  // Runs a command in the machine (a failure to start it is a test failure).
  world::Output in_machine(const std::vector<std::string>& argv) const;
  // Sets a sysctl in the machine ("net.ipv4.conf.all.rp_filter", "1").
  void set_sysctl(const std::string& name, const std::string& value) const;
  // Sets reverse-path filtering ("0", "1" strict, "2" loose) for all interfaces and the
  // machine's link.
  void set_rp_filter(const std::string& value) const;
  // A two-packet ping of the target from the machine.
  world::Output ping_target() const;

  // tcpdump on the machine's TUN, started like ServiceWorld::capture.
  world::Result<world::Process*> capture_tun() const;

  // What the extension has logged, for failure messages.
  std::string extension_log() const;

  std::filesystem::path socket_path() const { return directory_ / "vpn-service.sock"; }
  // The extension's --state-dir.
  std::filesystem::path state_path() const { return directory_ / "state"; }

  // tunnel-extension's command line: the program, its socket and state folder, and
  // extension_arguments_.
  std::vector<std::string> extension_command() const;
  // Starts tunnel-extension in the machine and waits until its service answers (a fatal
  // failure otherwise). SetUp starts it once, unless extension_at_set_up_ is false; a test may
  // start it again after killing it.
  void start_extension();
  // Ends tunnel-extension with SIGKILL, as a crash would, and waits for its end.
  void kill_extension();
  // kill_extension, then start_extension on the same socket and state folder: the stored
  // configuration, the System keychain and the network state record carry over.
  void restart_extension();

  // Runs a command in the machine as another user (its uid and gid, no supplementary
  // groups), e.g. qv-vpn-ctl as a user the service does not allow. The world's folder is
  // open to other users for that: they reach the service's socket and nothing else.
  world::Output run_as(uid_t uid, gid_t gid, const std::vector<std::string>& argv) const;
  // The same, in the background; stopped at tear-down.
  world::Result<world::Process*> spawn_as(uid_t uid, gid_t gid,
                                          const std::vector<std::string>& argv) const;

  std::unique_ptr<world::ServiceWorld> world_;
  std::filesystem::path directory_;
  // More arguments for tunnel-extension ("--log-level", "debug"), set before SetUp.
  std::vector<std::string> extension_arguments_;
  // Whether SetUp starts tunnel-extension; a test whose own service manager starts it clears
  // this before SetUp.
  bool extension_at_set_up_ = true;
  world::Process* extension_ = nullptr;
  std::unique_ptr<netext::VpnServiceClient> client_;
  std::uint64_t next_message_id_ = 1;
};

}  // namespace qv::e2e
