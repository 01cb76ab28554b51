// Throughput of TCP flows that the split proxy declines or lets bypass the tunnel.
//
// The product runs unchanged in a ServiceWorld; iperf3 (TCP, machine to internet) reaches a
// server on the target address in four ways, in turn, each round:
//   tunnel:    connected, no split proxy;
//   declined:  connected, the split proxy running for another app, so that iperf3's flows are
//              intercepted, declined and relayed into the tunnel by the system;
//   bypassed:  connected, the split proxy running for /usr/bin/iperf3, so that its flows are
//              relayed around the tunnel;
//   direct:    not connected: the machine's own path.
// It reports the medians and the ratios declined/tunnel (goal: 0.9 at least) and
// bypassed/direct (goal: 0.5 at least).
//
// Usage (root): qv_bench_split_throughput [seconds per iperf3 run, default 5] [rounds, default 3]
// Exit status: 0 both goals met, 1 a goal missed, 2 a step failed, 77 not possible here.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "product_bench.hpp"
#include "qv/netext/client.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/world/service_world.hpp"

namespace {

using namespace std::chrono_literals;
using qv::bench::must;
using qv::netext::ConfigurationKind;
using qv::netext::VpnServiceClient;
using qv::netext::VpnStatus;
using qv::world::ServiceWorld;

constexpr std::string_view kIperf = "/usr/bin/iperf3";

// Waits until the split proxy's status is `wanted`.
void wait_split(VpnServiceClient& split, VpnStatus wanted, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto report = split.status();
    if (report && report->status == wanted) return;
    if (std::chrono::steady_clock::now() > deadline) qv::bench::fail("split proxy", what);
    std::this_thread::sleep_for(100ms);
  }
}

// Starts the split proxy with `rules` (the split rules' JSON text) and waits until it runs.
void start_split(VpnServiceClient& split, const std::string& rules) {
  qv::netext::TunnelConfiguration configuration;
  configuration.provider_configuration["split"] = rules;
  configuration.description = "Quorvel Split Tunnel";
  configuration.enabled = true;
  must(split.save_configuration(configuration), "split proxy configuration");
  must(split.start(std::nullopt), "split proxy start");
  wait_split(split, VpnStatus::Connected, "not running");
}

void stop_split(VpnServiceClient& split) {
  must(split.stop(), "split proxy stop");
  wait_split(split, VpnStatus::Disconnected, "not stopped");
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::block_stop_signals();
  if (!qv::bench::runnable_here("qv_bench_split_throughput")) return 77;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  static const auto world = must(ServiceWorld::create(), "world");
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  must(world->internet().spawn({"iperf3", "-s", "-B", std::string(ServiceWorld::kTargetAddress),
                                "-p", std::to_string(qv::bench::kIperfPort)}),
       "iperf3 server");
  const auto extension = must(qv::bench::start_extension(*world), "tunnel-extension");
  static VpnServiceClient client(extension.socket);
  static VpnServiceClient split(extension.socket, ConfigurationKind::SplitProxy);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  must(qv::bench::save_configuration(client), "configuration");

  const auto run = [&](std::string_view what) {
    const auto result = must(qv::bench::iperf(world->machine(), ServiceWorld::kTargetAddress,
                                              qv::bench::kIperfPort, seconds),
                             what);
    return result.bits_per_second / 1e6;
  };
  constexpr std::array<std::string_view, 4> kWays = {"tunnel", "declined", "bypassed", "direct"};
  std::array<std::vector<double>, 4> mbps;
  for (int round = 1; round <= rounds; ++round) {
    must(qv::bench::connect(client, token), "connect");
    mbps[0].push_back(run("iperf3 through the tunnel"));
    start_split(split, R"({"apps": [{"id": "/opt/another/app"}]})");
    mbps[1].push_back(run("iperf3 declined"));
    stop_split(split);
    start_split(split, fmt::format(R"({{"apps": [{{"id": "{}"}}]}})", kIperf));
    mbps[2].push_back(run("iperf3 bypassed"));
    stop_split(split);
    must(qv::bench::disconnect(client), "disconnect");
    mbps[3].push_back(run("iperf3 direct"));
    fmt::print(
        "round {:>2}  tunnel {:>8.1f}  declined {:>8.1f}  bypassed {:>8.1f}  direct {:>8.1f}"
        " Mbit/s\n",
        round, mbps[0].back(), mbps[1].back(), mbps[2].back(), mbps[3].back());
  }
  std::array<double, 4> median{};
  for (std::size_t way = 0; way < kWays.size(); ++way) {
    median[way] = qv::bench::median(mbps[way]);
    fmt::print("{:<10} {:>8.1f} Mbit/s (median of {} runs of {} s)\n", kWays[way], median[way],
               rounds, seconds);
  }
  const double declined = median[1] / median[0];
  const double bypassed = median[2] / median[3];
  fmt::print("ratio declined/tunnel  {:.3f}  (goal: 0.9 at least)\n", declined);
  fmt::print("ratio bypassed/direct  {:.3f}  (goal: 0.5 at least)\n", bypassed);
  return declined >= 0.9 && bypassed >= 0.5 ? 0 : 1;
}
