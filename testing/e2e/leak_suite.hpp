#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "leak_verdict.hpp"
#include "restart_world.hpp"

// The leak suite's fixture: a product world (the extension's life in the test's hands) grown
// by IPv6, an IPv6 target and a LAN neighbour, in which a test walks through states and checks
// one row per state: every probe of probe_set sent once inside one tcpdump window on the
// machine's outside interface, and judged against what the row expects of it.
namespace qv::e2e {

// A transport the product can connect with: what it adds to the settings, which packets
// outside are its own, and how its server is silenced or killed.
struct Transport {
  std::string_view name;
  Json settings;
  std::function<bool(const Packet&)> own;
  // The server the rows silence or kill, for the figures: "WireGuard" or "OpenVPN".
  std::string_view server = "WireGuard";
  // nft rule lines (ServiceWorld::set_internet_filter) that make its server silent.
  std::string silence;
  // Kills its server while connected, and starts it again.
  std::function<void(const world::ServiceWorld&)> kill_server;
  std::function<world::Result<void>(const world::ServiceWorld&)> restart_server;
  // The tunnel's settings stand before the server answers (WireGuard's are applied before its
  // handshake); OpenVPN's are the server's push.
  bool settings_before_answer = true;
  // How long a connection takes to notice its killed server.
  std::chrono::seconds notice_bound{45};
  // The only OpenVPN TCP ports the offers list; empty: the world's own.
  std::vector<std::uint16_t> openvpn_tcp_ports{};
};

// Every transport the suite runs its rows with: WireGuard, WireGuard over Tessline, and
// OpenVPN over UDP, over TCP, and over TCP with only port 443 offered.
const std::vector<Transport>& transports();

// One run of the rows: the kill switch, the transport and the machine's reverse-path
// filtering ("0" off, the namespace's default; "1" strict; "2" loose).
struct RowSetup {
  bool kill_switch = false;
  const Transport* transport = nullptr;
  std::string_view rp_filter = "0";
};

std::string row_setup_name(const ::testing::TestParamInfo<RowSetup>& info);
// For gtest's messages: "wireguard, kill switch on".
void PrintTo(const RowSetup& setup, std::ostream* out);

// How a row is watched beyond its outside capture.
struct RowOptions {
  bool capture_tun = false;  // also capture on the TUN, where Tunnel probes must appear
  bool planted = false;      // send every probe a second time from a marked socket
  // Runs while the capture is on, before the probes are sent (a state change to watch).
  std::function<void()> during;
  // The row needs work that has not landed yet; its figures are counted apart.
  bool awaiting = false;
  // Filled with the probes the row sent, for a capture that spans more than the row.
  std::vector<Probe>* probes_sent = nullptr;
};

inline RowOptions with_tun_capture() {
  RowOptions options;
  options.capture_tun = true;
  return options;
}

inline RowOptions while_running(std::function<void()> change) {
  RowOptions options;
  options.during = std::move(change);
  return options;
}

class LeakSuite : public RestartWorld, public ::testing::WithParamInterface<RowSetup> {
 protected:
  void SetUp() override;

  bool kill_switch() const { return GetParam().kill_switch; }
  const Transport& transport() const { return *GetParam().transport; }
  // The settings of this run, with `more` added.
  Json settings(const Json& more = Json::object()) const;

  // Checks one row: records its figures and gives its outcome (the caller expects it clean,
  // or, for a planted leak, not).
  RowOutcome run_row(std::string_view row, const std::function<Expect(const Probe&)>& expect,
                     const RowOptions& options);
  // run_row, then a test failure for each way the row did not hold.
  void check_row(std::string_view row, const std::function<Expect(const Probe&)>& expect,
                 const RowOptions& options = RowOptions());

  // Waits until the machine's resolver names the tunnel's DNS server: tunnel settings (not
  // the block's) are in place.
  bool wait_for_tunnel_settings(std::chrono::seconds bound);

 private:
  unsigned next_round_ = 0;
};

// Row expectations that hold for every probe alike.
inline std::function<Expect(const Probe&)> every(Expect expect) {
  return [expect](const Probe&) { return expect; };
}

}  // namespace qv::e2e
