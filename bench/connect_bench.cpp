// Time to connect and throughput of the product's tunnel, end to end, against bare wireguard-go.
//
// The product runs unchanged in a ServiceWorld: tunnel-extension in the machine namespace, the
// local service with its wireguard-go server and DNS in the internet namespace. This process
// drives the extension through the system VPN service's client, as the app does: it saves a
// configuration, starts with "connect" (location "local" and a sign-in token the service
// accepts), asks the core for its state with get_state and stops. Each round:
//   connect:  from the start request to the core's state "connected" (polled every 10 ms);
//   product:  iperf3 from the machine to a server on the internet's target address, which
//             the tunnel carries (checked on the route and on the server's WireGuard counters);
//   bare:     the same across two bare wireguard-go processes between two fresh namespaces
//             joined by veth, with the MTUs of the product's tunnel and its server;
// with a stop of the tunnel between the product's run and the bare one. The result: min,
// median and max of the connect times, and the ratio of the throughput medians product / bare.
//
// Usage (root): qv_bench_connect [seconds per iperf3 run, default 5] [rounds, default 3]
// Exit status: 0 measured, 2 a step failed, 77 not possible here (not root), 130 interrupted.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "product_bench.hpp"
#include "qv/netext/client.hpp"
#include "qv/world/service_world.hpp"
#include "qv/world/wireguard_peer.hpp"
#include "qv/world/world.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::literals::operator""_json_pointer;
using qv::bench::Clock;
using qv::bench::fail;
using qv::bench::milliseconds;
using qv::bench::must;
using qv::bench::stop_if_interrupted;
using qv::netext::VpnServiceClient;
using qv::world::Namespace;
using qv::world::Result;
using qv::world::ServiceWorld;
using qv::world::WireGuardPeer;

constexpr std::uint16_t kIperfPort = 5201;

// The bare tunnel: 10.67.0.0/24 across its own veth pair.
constexpr std::string_view kBareServerAddress = "10.67.0.1";
constexpr std::uint16_t kBarePort = 51820;

// What one iperf3 client run reports at its end (the receiving side's figures).
struct IperfRun {
  double bits_per_second;
  std::uint64_t bytes;
};

std::optional<IperfRun> read_report(const std::string& report) {
  const auto parsed = json::parse(report, nullptr, false);
  if (parsed.is_discarded() || parsed.contains("error")) return std::nullopt;
  const auto rate = parsed.value("/end/sum_received/bits_per_second"_json_pointer, -1.0);
  const auto bytes = parsed.value("/end/sum_received/bytes"_json_pointer, -1.0);
  if (rate < 0 || bytes < 0) return std::nullopt;
  return IperfRun{rate, static_cast<std::uint64_t>(bytes)};
}

// One iperf3 run from `client` to the server at `server`, retried while the server is still
// starting.
Result<IperfRun> iperf(const Namespace& client, std::string_view server, int seconds) {
  const std::vector<std::string> command = {"iperf3", "-J",
                                            "-c",     std::string(server),
                                            "-p",     std::to_string(kIperfPort),
                                            "-t",     std::to_string(seconds)};
  for (int attempt = 0;; ++attempt) {
    stop_if_interrupted();
    auto output = client.run(command);
    if (!output) return qv::unexpected(std::move(output.error()));
    if (const auto run = read_report(output->text); output->status == 0 && run) return *run;
    if (attempt == 50) return qv::unexpected(fmt::format("iperf3 failed: {}", output->text));
    std::this_thread::sleep_for(100ms);
  }
}

// The first object of `ip -j ...`'s answer.
Result<json> ip_json(const Namespace& ns, std::vector<std::string> arguments) {
  auto parsed = ns.ip_json(arguments);
  if (!parsed) return qv::unexpected(std::move(parsed.error()));
  if (!parsed->is_array() || parsed->empty() || !(*parsed)[0].is_object()) {
    return qv::unexpected(fmt::format("ip -j {}: unexpected answer {}",
                                      qv::world::command_line(arguments), parsed->dump()));
  }
  return std::move((*parsed)[0]);
}

Result<std::string> route_device(const Namespace& ns, std::string_view address) {
  auto route = ip_json(ns, {"route", "get", std::string(address)});
  if (!route) return qv::unexpected(std::move(route.error()));
  return route->value("dev", "");
}

Result<std::uint32_t> interface_mtu(const Namespace& ns, const std::string& interface) {
  auto link = ip_json(ns, {"link", "show", "dev", interface});
  if (!link) return qv::unexpected(std::move(link.error()));
  const auto mtu = link->value("mtu", 0U);
  if (mtu == 0) return qv::unexpected(fmt::format("no MTU for {}", interface));
  return mtu;
}

// Bytes the service's WireGuard server has received from all its peers.
Result<std::uint64_t> server_received_bytes(const ServiceWorld& world) {
  auto text = world.internet().check({"wg", "show", world.wireguard_interface(), "transfer"});
  if (!text) return qv::unexpected(std::move(text.error()));
  std::uint64_t total = 0;
  std::istringstream lines(*text);
  std::string key;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  while (lines >> key >> received >> sent) total += received;
  return total;
}

// Checks that the target's route leads into the product's tunnel and gives its interface.
Result<std::string> tunnel_device(const ServiceWorld& world) {
  auto device = route_device(world.machine(), ServiceWorld::kTargetAddress);
  if (!device) return device;
  if (device->empty() || *device == world.machine_interface()) {
    return qv::unexpected(fmt::format("the route to {} does not lead into the tunnel but to {}",
                                      ServiceWorld::kTargetAddress, *device));
  }
  return device;
}

// The bare tunnel's client side, with the iperf3 server on its far side; made once.
const Namespace& bare_client(std::uint32_t client_mtu, std::uint32_t server_mtu) {
  static const auto world = must(qv::world::World::create(), "world for the bare tunnel");
  auto& near = *must(world->add_namespace("near"), "near namespace");
  auto& far = *must(world->add_namespace("far"), "far namespace");
  must(world->link(near, "198.18.0.2/24", far, "198.18.0.1/24"), "veth");
  static const auto server = must(
      WireGuardPeer::start(far, {fmt::format("{}/24", kBareServerAddress), kBarePort, server_mtu}),
      "wireguard-go, far side");
  static const auto client =
      must(WireGuardPeer::start(near, {"10.67.0.2/24", 0, client_mtu}), "wireguard-go, near side");
  must(server->add_peer(client->public_key(), "10.67.0.2/32"), "bare peer");
  must(client->add_peer(server->public_key(), fmt::format("{}/32", kBareServerAddress),
                        fmt::format("198.18.0.1:{}", kBarePort), 25),
       "bare peer");
  must(far.spawn({"iperf3", "-s", "-B", std::string(kBareServerAddress), "-p",
                  std::to_string(kIperfPort)}),
       "iperf3 server, bare");
  return near;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that the threads leave them pending for the steps.
  qv::bench::block_stop_signals();
  if (!qv::bench::runnable_here("qv_bench_connect")) return 77;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  // Statics, so that exit after a failed step still stops everything, in reverse order.
  static const auto world = must(ServiceWorld::create(), "world");
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  must(world->internet().spawn({"iperf3", "-s", "-B", std::string(ServiceWorld::kTargetAddress),
                                "-p", std::to_string(kIperfPort)}),
       "iperf3 server");
  const auto extension = must(qv::bench::start_extension(*world), "tunnel-extension");
  static qv::bench::LogFollower log(extension.process->log_path());
  static VpnServiceClient client(extension.socket);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  must(qv::bench::save_configuration(client), "saving the configuration");

  std::vector<double> connect_ms;
  std::vector<qv::bench::ConnectSplit> splits;
  std::vector<double> product_mbps;
  std::vector<double> bare_mbps;
  const Namespace* bare = nullptr;
  for (int round = 1; round <= rounds; ++round) {
    log.take();
    const auto times = must(qv::bench::connect(client, token), "connecting");
    connect_ms.push_back(milliseconds(times.connected - times.requested));
    splits.push_back(qv::bench::split_connect(
        times, log.take(), must(qv::bench::server_handshake(*world), "server handshake")));

    const auto device = must(tunnel_device(*world), "tunnel route");
    if (!bare) {
      const auto client_mtu = must(interface_mtu(world->machine(), device), "tunnel MTU");
      const auto server_mtu =
          must(interface_mtu(world->internet(), world->wireguard_interface()), "server MTU");
      fmt::print("MTU: tunnel {}, server {} (the bare tunnel takes the same)\n", client_mtu,
                 server_mtu);
      bare = &bare_client(client_mtu, server_mtu);
    }

    const auto before = must(server_received_bytes(*world), "server counters");
    const auto product = must(iperf(world->machine(), ServiceWorld::kTargetAddress, seconds),
                              "iperf3 through the product");
    const auto after = must(server_received_bytes(*world), "server counters");
    if (after - before < product.bytes) {
      fail("iperf3 through the product",
           fmt::format("the server's WireGuard interface received {} bytes for {} sent",
                       after - before, product.bytes));
    }
    product_mbps.push_back(product.bits_per_second / 1e6);
    must(qv::bench::disconnect(client), "disconnecting");

    bare_mbps.push_back(
        must(iperf(*bare, kBareServerAddress, seconds), "iperf3 through bare wireguard-go")
            .bits_per_second /
        1e6);
    fmt::print(
        "round {:>2}   connect {:>7.1f} ms   product {:>8.1f} Mbit/s   bare {:>8.1f} Mbit/s\n",
        round, connect_ms.back(), product_mbps.back(), bare_mbps.back());
    fmt::print("          {}\n", qv::bench::split_text(splits.back()));
  }

  fmt::print("connect    min {:.1f} ms   median {:.1f} ms   max {:.1f} ms   ({} rounds)\n",
             *std::min_element(connect_ms.begin(), connect_ms.end()), qv::bench::median(connect_ms),
             *std::max_element(connect_ms.begin(), connect_ms.end()), rounds);
  fmt::print("split (WireGuard, medians, from the request): {}\n",
             qv::bench::split_text(qv::bench::median_split(splits)));
  fmt::print("product    {:.1f} Mbit/s   bare {:.1f} Mbit/s   (medians of {} runs of {} s)\n",
             qv::bench::median(product_mbps), qv::bench::median(bare_mbps), rounds, seconds);
  fmt::print("ratio product/bare: {:.3f}\n",
             qv::bench::median(product_mbps) / qv::bench::median(bare_mbps));
  return 0;
}
