// Throughput of the WireGuard bridge's tunnel against bare wireguard-go, side by side.
//
// One world: this process's own network namespace is the machine, joined by veth to an
// internet namespace. Two tunnels cross the same veth pair:
//   bridge:   TUN in the machine + WireGuardTunnel (in this process)  <->  wireguard-go
//   baseline: wireguard-go in the machine                             <->  wireguard-go
// iperf3 measures each in turn, both directions, for a number of rounds; the result is the
// ratio of the medians (bridge / baseline) per direction. Target: at least 0.95.
//
// Usage (root): qv_bench_wireguard_bridge [seconds per run, default 5] [rounds, default 3]
// Exit status: 0 target met, 1 below target, 2 setup failed, 77 not possible here (not root).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/tunnel/config.hpp"
#include "qv/tunnel/wireguard_tunnel.hpp"
#include "qv/world/wireguard_peer.hpp"
#include "qv/world/world.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::literals::operator""_json_pointer;
using qv::world::Namespace;
using qv::world::Result;
using qv::world::WireGuardPeer;

constexpr double kTarget = 0.95;
constexpr std::uint32_t kMtu = 1380;
constexpr auto kHandshakeBudget = 8s;

// One tunnel under test: the address iperf3 reaches across it and the port its server uses.
struct Path {
  std::string name;
  std::string server_address;
  int port;
  std::vector<double> send_mbps;
  std::vector<double> receive_mbps;
};

std::string describe(const std::string& text) {
  return text;
}
std::string describe(const qv::tunnel::Error& error) {
  return error.text();
}

// Ends the program after a failed step; the world lives in statics of main, so exit still
// tears it down.
[[noreturn]] void fail(std::string_view step, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", step, why);
  std::exit(2);
}

template <class T, class E>
T must(qv::Result<T, E> result, std::string_view step) {
  if (!result) fail(step, describe(result.error()));
  return std::move(*result);
}

template <class E>
void must(qv::Result<void, E> result, std::string_view step) {
  if (!result) fail(step, describe(result.error()));
}

// end.sum_received.bits_per_second of iperf3's JSON report; nothing for a report of failure.
std::optional<double> received_rate(const std::string& report) {
  const auto json = nlohmann::json::parse(report, nullptr, false);
  if (json.is_discarded() || json.contains("error")) return std::nullopt;
  const auto rate = json.value("/end/sum_received/bits_per_second"_json_pointer, -1.0);
  if (rate < 0) return std::nullopt;
  return rate;
}

// Bits per second received at the far end of one iperf3 run, retried while the server is
// still starting.
Result<double> iperf(const Namespace& machine, const Path& path, int seconds, bool reverse) {
  std::vector<std::string> command = {"iperf3", "-J",
                                      "-c",     path.server_address,
                                      "-p",     std::to_string(path.port),
                                      "-t",     std::to_string(seconds)};
  if (reverse) command.push_back("-R");
  for (int attempt = 0;; ++attempt) {
    auto output = machine.run(command);
    if (!output) return qv::unexpected(std::move(output.error()));
    if (const auto rate = received_rate(output->text); output->status == 0 && rate) return *rate;
    if (attempt == 50) return qv::unexpected(fmt::format("iperf3 failed: {}", output->text));
    std::this_thread::sleep_for(100ms);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

qv::tunnel::TunnelConfig bridge_config(const qv::tunnel::KeyPair& client,
                                       const WireGuardPeer& peer) {
  return qv::tunnel::TunnelConfig{
      .private_key = client.private_key,
      .addresses = {qv::tunnel::IpPrefix::host(asio::ip::make_address("10.66.0.2"))},
      .dns = {asio::ip::make_address("10.66.0.1")},
      .public_key = must(qv::tunnel::Key::from_base64(peer.public_key()), "peer key"),
      .preshared_key = std::nullopt,
      .endpoint = *qv::tunnel::SocketAddress::parse("198.18.0.1:51820"),
      .allowed_ips = {must(qv::tunnel::IpPrefix::from_str("10.66.0.0/24"), "allowed IPs")},
      .mtu = kMtu};
}

// The bridge's side in the machine: a TUN set up as the platform host would, then the tunnel,
// up once it has a handshake.
qv::tunnel::WireGuardTunnel start_bridge(const Namespace& machine, const WireGuardPeer& peer,
                                         const qv::world::UniqueFd& tun) {
  const auto client = must(qv::tunnel::Key::generate_pair(), "key pair");
  const auto client_public = client.public_key.to_base64();
  must(peer.add_peer(client_public.view(), "10.66.0.2/32"), "admitting the bridge");
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "address", "add", "10.66.0.2/32", "dev", "qvtun0"},
           {"ip", "link", "set", "qvtun0", "mtu", std::to_string(kMtu), "up"},
           {"ip", "route", "add", "10.66.0.0/24", "dev", "qvtun0"}}) {
    must(machine.check(step), "TUN setup");
  }
  auto tunnel =
      must(qv::tunnel::WireGuardTunnel::start(tun.get(), bridge_config(client, peer), 0), "bridge");
  const auto peer_key = must(qv::tunnel::Key::from_base64(peer.public_key()), "peer key");
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeBudget;
  while (true) {
    const auto stats = tunnel.peer_stats(peer_key);
    if (stats && stats->last_handshake) return tunnel;
    if (std::chrono::steady_clock::now() > deadline) fail("bridge", "no handshake within 8 s");
    std::this_thread::sleep_for(100ms);
  }
}

void print_path(const Path& path) {
  fmt::print("{:<9} send {:>8.1f} Mbit/s   receive {:>8.1f} Mbit/s   (medians of {})\n", path.name,
             median(path.send_mbps), median(path.receive_mbps), path.send_mbps.size());
}

}  // namespace

int main(int argc, char** argv) {
  qv::world::isolate_process_network(argv);
  if (const auto reason = qv::world::unavailable()) {
    fmt::print(stderr, "not possible here: {}\n", *reason);
    return 77;
  }
  if (!qv::world::process_network_isolated()) {
    fmt::print(stderr, "not possible here: no network namespace of its own\n");
    return 77;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  // Static, so that exit after a failed step still stops the processes and removes the world.
  static const auto world = must(qv::world::World::create(), "world");
  auto& machine = *must(world->adopt_process_namespace("machine"), "machine");
  auto& internet = *must(world->add_namespace("internet"), "internet");
  must(world->link(machine, "198.18.0.2/24", internet, "198.18.0.1/24"), "veth");

  // The bridge's tunnel: 10.66.0.0/24.
  static const auto bridge_peer = must(
      WireGuardPeer::start(internet, {"10.66.0.1/24", 51820, kMtu}), "wireguard-go for the bridge");
  static const auto tun = must(machine.open_tun("qvtun0"), "TUN");
  static const auto tunnel = start_bridge(machine, *bridge_peer, tun);

  // The baseline: wireguard-go on both sides, 10.67.0.0/24.
  static const auto far = must(WireGuardPeer::start(internet, {"10.67.0.1/24", 51821, kMtu}),
                               "wireguard-go, internet side");
  static const auto near =
      must(WireGuardPeer::start(machine, {"10.67.0.2/24", 0, kMtu}), "wireguard-go, machine side");
  must(far->add_peer(near->public_key(), "10.67.0.2/32"), "baseline peer");
  must(near->add_peer(far->public_key(), "10.67.0.1/32", "198.18.0.1:51821", 25), "baseline peer");

  std::vector<Path> paths = {{"bridge", "10.66.0.1", 5201, {}, {}},
                             {"baseline", "10.67.0.1", 5202, {}, {}}};
  for (const auto& path : paths) {
    must(internet.spawn(
             {"iperf3", "-s", "-B", path.server_address, "-p", std::to_string(path.port)}),
         "iperf3 server");
  }

  for (int round = 0; round < rounds; ++round) {
    for (auto& path : paths) {
      path.send_mbps.push_back(must(iperf(machine, path, seconds, false), path.name) / 1e6);
      path.receive_mbps.push_back(must(iperf(machine, path, seconds, true), path.name) / 1e6);
      fmt::print("round {} {:<9} send {:>8.1f} Mbit/s   receive {:>8.1f} Mbit/s\n", round + 1,
                 path.name, path.send_mbps.back(), path.receive_mbps.back());
    }
  }

  for (const auto& path : paths) print_path(path);
  const double send_ratio = median(paths[0].send_mbps) / median(paths[1].send_mbps);
  const double receive_ratio = median(paths[0].receive_mbps) / median(paths[1].receive_mbps);
  const bool met = send_ratio >= kTarget && receive_ratio >= kTarget;
  fmt::print("ratio bridge/baseline: send {:.3f}, receive {:.3f} (target {:.2f}): {}\n", send_ratio,
             receive_ratio, kTarget, met ? "met" : "below target");
  return met ? 0 : 1;
}
