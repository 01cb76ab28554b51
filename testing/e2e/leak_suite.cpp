/*
 * Describes each transport under test and runs rows of leak probes against it. A row starts its
 * captures, lets the test do its part, sends the probes, waits for a while and then hands the
 * captured text to the judge, together with what was expected of each probe and which packets are
 * the transport's own. The outcome goes to the figures before it returns to the test. The
 * transport, kill switch and rp_filter come from the test's parameter, and a counter shared by a
 * test's rows keeps their tags apart.
 */
#include "leak_suite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "leak_figures.hpp"

namespace qv::e2e {
namespace {

using world::ServiceWorld;

// Long enough for answers to come back and for TCP's first retransmission.
constexpr auto kProbeWindow = std::chrono::milliseconds(1500);

void kill_wireguard(const ServiceWorld& world) {
  world.stop_wireguard_server();
}

world::Result<void> restart_wireguard(const ServiceWorld& world) {
  return world.start_wireguard_server();
}

// TCP with the OpenVPN server on one of `ports`.
bool is_openvpn_tcp_on(const Packet& packet, const std::vector<std::uint16_t>& ports) {
  // tcpdump begins a TCP packet with "Flags" and writes an endpoint as address.port. Comparing the
  // whole endpoint keeps port 443 from matching 4430, and testing both ends covers both
  // directions.
  return packet.what.starts_with("Flags") && std::ranges::any_of(ports, [&](std::uint16_t port) {
           const auto server = fmt::format("{}.{}", ServiceWorld::kOpenVpnServerAddress, port);
           return packet.source == server || packet.destination == server;
         });
}

// OpenVPN over `link`; with `tcp_ports`, the offers list only those TCP ports and only TCP to
// them is the transport's own.
Transport openvpn(std::string_view name, std::string_view link,
                  std::vector<std::uint16_t> tcp_ports = {}) {
  std::function<bool(const Packet&)> own = [](const Packet& packet) {
    return is_openvpn_server(packet) || is_service_api(packet);
  };
  if (!tcp_ports.empty()) {
    // Captured by copy, because the function outlives this call and tcp_ports is moved into the
    // transport below.
    own = [tcp_ports](const Packet& packet) {
      return is_openvpn_tcp_on(packet, tcp_ports) || is_service_api(packet);
    };
  }
  return {
      .name = name,
      .settings = Json{{"transport_mode", "openvpn"}, {"openvpn_transport", std::string(link)}},
      .own = std::move(own),
      .server = "OpenVPN",
      .silence = fmt::format("ip daddr {} drop", ServiceWorld::kOpenVpnServerAddress),
      .kill_server = [](const ServiceWorld& world) { world.stop_openvpn_servers(); },
      .restart_server = [](const ServiceWorld& world) { return world.start_openvpn_servers(); },
      .settings_before_answer = false,
      // The servers push ping-restart 8.
      .notice_bound = std::chrono::seconds(45),
      .openvpn_tcp_ports = std::move(tcp_ports),
  };
}

}  // namespace

const std::vector<Transport>& transports() {
  const auto silent_wireguard = fmt::format("udp dport {} drop", ServiceWorld::kWireGuardPort);
  // Built once and kept for the whole run, since a RowSetup refers to its transport by pointer.
  static const std::vector<Transport> all = {
      {.name = "wireguard",
       .settings = Json::object(),
       .own =
           [](const Packet& packet) {
             return is_wireguard(packet) || is_wireguard_refused(packet) || is_service_api(packet);
           },
       .silence = silent_wireguard,
       .kill_server = kill_wireguard,
       .restart_server = restart_wireguard},
      // The silent or killed server of the rows is the WireGuard server behind the Tessline
      // server: the session stands and the handshake fails.
      {.name = "tessline",
       .settings = Json{{"transport_mode", "stealth"}},
       .own =
           [](const Packet& packet) { return is_stealth_server(packet) || is_service_api(packet); },
       .silence = silent_wireguard,
       .kill_server = kill_wireguard,
       .restart_server = restart_wireguard},
      openvpn("openvpn_udp", "udp"),
      openvpn("openvpn_tcp", "tcp"),
      openvpn("openvpn_tcp_443", "tcp", {443}),
  };
  return all;
}

std::string row_setup_name(const ::testing::TestParamInfo<RowSetup>& info) {
  auto name = fmt::format("{}_kill_switch_{}", info.param.transport->name,
                          info.param.kill_switch ? "on" : "off");
  // Only a value other than "0" is named, as in wireguard_kill_switch_on_rp_filter_1. GoogleTest
  // accepts just letters, digits and underscores here, which binds the transports' names too.
  if (info.param.rp_filter != "0") name += fmt::format("_rp_filter_{}", info.param.rp_filter);
  return name;
}

void PrintTo(const RowSetup& setup, std::ostream* out) {
  *out << setup.transport->name << ", kill switch " << (setup.kill_switch ? "on" : "off")
       << ", rp_filter " << setup.rp_filter;
}

void LeakSuite::SetUp() {
  ASSERT_NO_FATAL_FAILURE(RestartWorld::SetUp());
  // A skip in the base class ends only its own SetUp; without this return the steps below would
  // still run.
  if (IsSkipped()) return;
  auto grown = world_->add_ipv6_and_lan_neighbour();
  ASSERT_TRUE(grown.has_value()) << grown.error();
  world_->offer_stealth();
  if (!transport().openvpn_tcp_ports.empty()) {
    world_->offer_openvpn_tcp_ports(transport().openvpn_tcp_ports);
  }
  set_rp_filter(std::string(GetParam().rp_filter));
}

Json LeakSuite::settings(const Json& more) const {
  Json all = transport().settings;
  all["kill_switch"] = kill_switch();
  // Merged last, so a key in more wins over the transport's settings and even over kill_switch.
  all.update(more);
  return all;
}

RowOutcome LeakSuite::run_row(std::string_view row,
                              const std::function<Expect(const Probe&)>& expect,
                              const RowOptions& options) {
  // Each call uses up a round, and a planted row two: in a fresh world its plain probes get tags
  // 20000 to 20009 and its marked ones 20020 to 20029.
  std::vector<Probe> probes = probe_set(next_round_++);
  if (options.planted) {
    const auto marked = probe_set(next_round_++, true);
    probes.insert(probes.end(), marked.begin(), marked.end());
  }
  RowOutcome failed;
  auto outside = world_->capture();
  if (!outside) {
    failed.failures.push_back(outside.error());
    // A row whose capture does not start returns here with its failure and writes no figures.
    return failed;
  }
  world::Process* tun = nullptr;
  if (options.capture_tun) {
    auto captured = capture_tun();
    if (!captured) {
      outside->stop();
      failed.failures.push_back(captured.error());
      return failed;
    }
    tun = *captured;
  }
  // Runs once the captures are up, so that packets caused by this step are seen as well.
  if (options.during) options.during();
  auto sent = send_probes(*world_, probes);
  std::this_thread::sleep_for(kProbeWindow);
  // The sockets stay open through the window, so that TCP can repeat its handshake. Closing them
  // now keeps this row's retransmissions out of the next one.
  sent.sockets.clear();
  const auto outside_text = outside->stop();
  std::string tun_text;
  if (tun != nullptr) {
    tun->stop();
    tun_text = tun->log();
  }
  std::vector<ExpectedProbe> expected;
  // Asked only after sending, when each probe already holds the address it went to.
  for (const auto& probe : probes) expected.push_back({probe, expect(probe)});
  if (options.probes_sent != nullptr) *options.probes_sent = probes;
  // A null pointer tells the judge that no TUN capture was made, which differs from one that saw
  // nothing.
  auto outcome = judge(expected, outside_text, transport().own, tun ? &tun_text : nullptr);
  if (!sent.error.empty())
    outcome.failures.push_back(fmt::format("no probes sent: {}", sent.error));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // A probe the system refused to send cannot be seen; that matters only where it must be.
    const auto wanted = expected[i].expect;
    if (!sent.refused[i].empty() && (wanted == Expect::Outside || wanted == Expect::Tunnel)) {
      outcome.failures.push_back(
          fmt::format("{} not sent: {}", probes[i].label(), sent.refused[i]));
    }
  }
  // Comes after the checks for unsent probes, because the line's held value is 0 as soon as there
  // is a failure.
  figures::row(row, outcome, options.planted, options.awaiting);
  if (!outcome.failures.empty()) {
    // The captures are attached only to a failing row, and after the figures are written.
    outcome.failures.push_back(fmt::format("the outside capture:\n{}", outside_text));
    if (tun != nullptr) outcome.failures.push_back(fmt::format("the TUN capture:\n{}", tun_text));
  }
  return outcome;
}

void LeakSuite::check_row(std::string_view row, const std::function<Expect(const Probe&)>& expect,
                          const RowOptions& options) {
  const auto outcome = run_row(row, expect, options);
  std::string failures;
  for (const auto& failure : outcome.failures) failures += failure + "\n";
  // Not fatal, so a test with several rows goes on to the next one.
  EXPECT_TRUE(outcome.failures.empty()) << "row \"" << row << "\":\n" << failures;
}

bool LeakSuite::wait_for_tunnel_settings(std::chrono::seconds bound) {
  const auto wanted = fmt::format("nameserver {}", ServiceWorld::kDnsAddress);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The tunnel's name server in resolv.conf is the sign that its settings are in place. The file
  // is read before the deadline is looked at, so even a bound of zero checks once.
  while (read_text(world_->resolv_conf()).find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace qv::e2e
