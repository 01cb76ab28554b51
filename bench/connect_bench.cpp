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
//
// Tessline mode, qv_bench_connect --tessline [seconds] [rounds]: one world whose offers carry
// Tessline too; each round connects in WireGuard mode and then in Tessline mode, runs iperf3
// upload and download through each, and reads the extension's CPU time around them. The
// result: throughput of each mode and direction, the ratio Tessline/WireGuard (goal: 0.5 at
// least), CPU seconds per gigabyte carried, and each mode's connect split.
// Exit status: 0 measured, 2 a step failed, 77 not possible here (not root), 130 interrupted.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

using qv::bench::IperfRun;
constexpr std::uint16_t kIperfPort = qv::bench::kIperfPort;

// One iperf3 run of the benchmark's server port.
Result<IperfRun> iperf(const Namespace& client, std::string_view server, int seconds,
                       bool download = false) {
  return qv::bench::iperf(client, server, kIperfPort, seconds, download);
}

// The bare tunnel: 10.67.0.0/24 across its own veth pair.
constexpr std::string_view kBareServerAddress = "10.67.0.1";
constexpr std::uint16_t kBarePort = 51820;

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

// User and system CPU seconds of a process, all its threads.
Result<double> cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return qv::unexpected(std::string("no /proc stat"));
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index < 14; ++index) fields >> field;
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One mode's figures of one round.
struct ModeRun {
  double connect_ms = 0;
  qv::bench::ConnectSplit split;
  double upload_mbps = 0;
  double download_mbps = 0;
  double cpu_per_gigabyte = 0;
};

ModeRun run_mode(const ServiceWorld& world, VpnServiceClient& client, qv::bench::LogFollower& log,
                 pid_t extension, const std::string& token, std::string_view mode, int seconds) {
  must(qv::bench::save_configuration(
           client, fmt::format(R"({{"kill_switch":false,"transport_mode":"{}"}})", mode)),
       "saving the configuration");
  log.take();
  ModeRun run;
  const auto times = must(qv::bench::connect(client, token), "connecting");
  run.connect_ms = milliseconds(times.connected - times.requested);
  run.split = qv::bench::split_connect(
      times, log.take(), must(qv::bench::server_handshake(world), "server handshake"));
  const double cpu_before = must(cpu_seconds(extension), "CPU time");
  const auto up = must(iperf(world.machine(), ServiceWorld::kTargetAddress, seconds), "upload");
  const auto down =
      must(iperf(world.machine(), ServiceWorld::kTargetAddress, seconds, true), "download");
  const double cpu = must(cpu_seconds(extension), "CPU time") - cpu_before;
  run.upload_mbps = up.bits_per_second / 1e6;
  run.download_mbps = down.bits_per_second / 1e6;
  run.cpu_per_gigabyte = cpu / (static_cast<double>(up.bytes + down.bytes) / 1e9);
  must(qv::bench::disconnect(client), "disconnecting");
  return run;
}

// The world with its iperf3 server, and the extension with its client. Statics, so that exit
// after a failed step still stops everything, in reverse order.
struct Setup {
  const ServiceWorld& world;
  std::string token;
  qv::world::Process& extension;
  qv::bench::LogFollower& log;
  VpnServiceClient& client;
};

Setup set_up(bool offer_stealth) {
  static const auto world = must(ServiceWorld::create(), "world");
  if (offer_stealth) world->offer_stealth();
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  must(world->internet().spawn({"iperf3", "-s", "-B", std::string(ServiceWorld::kTargetAddress),
                                "-p", std::to_string(kIperfPort)}),
       "iperf3 server");
  const auto extension = must(qv::bench::start_extension(*world), "tunnel-extension");
  static qv::bench::LogFollower log(extension.process->log_path());
  static VpnServiceClient client(extension.socket);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  return Setup{*world, token, *extension.process, log, client};
}

int tessline_mode(int seconds, int rounds) {
  const Setup setup = set_up(true);
  const ServiceWorld* world = &setup.world;
  auto& log = setup.log;
  auto& client = setup.client;
  const auto& token = setup.token;

  constexpr std::array<std::string_view, 2> kModes = {"wire_guard", "stealth"};
  std::array<std::vector<ModeRun>, 2> runs;
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t mode = 0; mode < kModes.size(); ++mode) {
      runs[mode].push_back(
          run_mode(*world, client, log, setup.extension.pid(), token, kModes[mode], seconds));
      const ModeRun& run = runs[mode].back();
      fmt::print(
          "round {:>2} {:<10} connect {:>7.1f} ms  up {:>8.1f}  down {:>8.1f} Mbit/s  "
          "CPU {:.2f} s/GB\n          {}\n",
          round, kModes[mode], run.connect_ms, run.upload_mbps, run.download_mbps,
          run.cpu_per_gigabyte, qv::bench::split_text(run.split));
    }
  }
  std::array<double, 2> up{};
  std::array<double, 2> down{};
  for (std::size_t mode = 0; mode < kModes.size(); ++mode) {
    std::vector<double> ups, downs, cpus, connects;
    std::vector<qv::bench::ConnectSplit> splits;
    for (const auto& run : runs[mode]) {
      ups.push_back(run.upload_mbps);
      downs.push_back(run.download_mbps);
      cpus.push_back(run.cpu_per_gigabyte);
      connects.push_back(run.connect_ms);
      splits.push_back(run.split);
    }
    up[mode] = qv::bench::median(ups);
    down[mode] = qv::bench::median(downs);
    fmt::print(
        "{:<10} up {:.1f} Mbit/s  down {:.1f} Mbit/s  CPU {:.2f} s/GB  connect {:.1f} ms "
        "(medians of {} rounds of {} s)\n           split: {}\n",
        kModes[mode], up[mode], down[mode], qv::bench::median(cpus), qv::bench::median(connects),
        rounds, seconds, qv::bench::split_text(qv::bench::median_split(splits)));
  }
  fmt::print("ratio Tessline/WireGuard: up {:.3f}  down {:.3f}  (goal: 0.5 at least)\n",
             up[1] / up[0], down[1] / down[0]);
  return 0;
}

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that the threads leave them pending for the steps.
  qv::bench::block_stop_signals();
  if (!qv::bench::runnable_here("qv_bench_connect")) return 77;
  const bool tessline = argc > 1 && std::string_view(argv[1]) == "--tessline";
  if (tessline) {
    --argc;
    ++argv;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (tessline) return tessline_mode(seconds, rounds);

  const Setup setup = set_up(false);
  const ServiceWorld* world = &setup.world;
  auto& log = setup.log;
  auto& client = setup.client;
  const auto& token = setup.token;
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
