// Connect/disconnect cycles of the product's tunnel: resident memory, failures and slow cycles.
//
// The product runs unchanged in a ServiceWorld (tunnel-extension in the machine namespace, the
// local service with its wireguard-go server in the internet namespace), driven through the
// system VPN service's client as the app drives it. Each cycle starts the tunnel with "connect",
// waits for the core's state "connected", then stops the tunnel and waits until it is down. It
// reports the extension's resident memory (VmRSS, and of it RssAnon and RssFile; Pss and the
// private pages) at the start,
// connected at the first cycle, the 100th and the last, and at the end; the median and slowest
// connect; and the failed cycles. A slow cycle prints its split (offer, settings, handshake), a
// failed one the extension's log lines of that cycle.
//
// Usage (root): qv_bench_cycles [cycles, default 1000] [minutes at most, default 90]
// Exit status: 0 every cycle connected, 1 some failed, 2 a step failed, 77 not possible here,
// 130 interrupted.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "product_bench.hpp"
#include "qv/netext/client.hpp"
#include "qv/world/service_world.hpp"

namespace {

using namespace std::chrono_literals;
using qv::bench::Clock;
using qv::bench::must;

// A connect slower than this prints its split and log.
constexpr auto kSlowConnect = 5s;

struct MemorySample {
  std::string when;
  qv::bench::Resident kib;
  qv::bench::PrivateMemory mine;
};

void print_memory(const std::vector<MemorySample>& samples) {
  fmt::print("\n{:<28}{:>10}{:>10}{:>10}{:>10}{:>10}  (KiB)\n", "tunnel-extension", "VmRSS",
             "RssAnon", "RssFile", "Pss", "Private");
  for (const auto& sample : samples) {
    const auto& kib = sample.kib;
    fmt::print("{:<28}{:>10}{:>10}{:>10}{:>10}{:>10}\n", sample.when, kib.total, kib.anonymous,
               kib.files, kib.proportional, kib.unshared);
  }
  fmt::print("\n{:<28}{:>8}{:>8}{:>8}{:>8}{:>8}{:>9}  (private KiB)\n", "of it", "Go heap",
             "[heap]", "arenas", "stacks", "other", "threads");
  for (const auto& sample : samples) {
    const auto& mine = sample.mine;
    fmt::print("{:<28}{:>8}{:>8}{:>8}{:>8}{:>8}{:>9}\n", sample.when, mine.go_heap, mine.main_arena,
               mine.other_arenas, mine.thread_stacks, mine.other, mine.threads);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::block_stop_signals();
  if (!qv::bench::runnable_here("qv_bench_cycles")) return 77;
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const auto budget = std::chrono::minutes(argc > 2 ? std::max(1, std::atoi(argv[2])) : 90);

  static const auto world = must(qv::world::ServiceWorld::create(), "world");
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  const auto extension = must(qv::bench::start_extension(*world), "tunnel-extension");
  static qv::bench::LogFollower log(extension.process->log_path());
  static qv::netext::VpnServiceClient client(extension.socket);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  must(qv::bench::save_configuration(client), "saving the configuration");
  const pid_t pid = extension.process->pid();
  const auto rss = [pid] { return must(qv::bench::resident_kib(pid), "resident memory"); };
  const auto sample = [&](std::string when) {
    return MemorySample{std::move(when), rss(),
                        must(qv::bench::private_memory_kib(pid), "private memory")};
  };
  std::vector<MemorySample> memory = {sample("started, idle")};

  const auto run_start = Clock::now();
  std::vector<double> connect_ms;
  int failures = 0;
  int done = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    qv::bench::stop_if_interrupted();
    if (Clock::now() - run_start > budget) {
      fmt::print("stopped after {} min: {} of {} cycles done\n", budget.count(), done, cycles);
      break;
    }
    log.take();
    const auto times = qv::bench::connect(client, token);
    if (!times) {
      ++failures;
      fmt::print("cycle {}: failed: {}\n", cycle, times.error());
      for (const auto& line : log.take()) fmt::print("    {}\n", line.text);
    } else {
      connect_ms.push_back(qv::bench::milliseconds(times->connected - times->requested));
      if (times->connected - times->requested > kSlowConnect) {
        const auto split = qv::bench::split_connect(
            *times, log.take(), must(qv::bench::server_handshake(*world), "server handshake"));
        fmt::print("cycle {}: slow: {}\n", cycle, qv::bench::split_text(split));
      }
      if (cycle == 0 || cycle == 10 || cycle == 50 || cycle == 100 || cycle == cycles - 1) {
        memory.push_back(sample(fmt::format("connected, cycle {}", cycle)));
      }
    }
    must(qv::bench::disconnect(client), "disconnecting");
    ++done;
    if (done % 50 == 0) {
      fmt::print("{} cycles, {} failed, RSS {} KiB\n", done, failures, rss().total);
      std::fflush(stdout);
    }
  }
  if (connect_ms.empty()) qv::bench::fail("cycles", "no cycle connected");

  memory.push_back(sample("disconnected, at the end"));
  print_memory(memory);
  fmt::print("{:<28}{:>9}\n", "cycles", done);
  fmt::print("{:<28}{:>9}\n", "failed", failures);
  fmt::print("{:<28}{:>9.1f} ms\n", "median connect", qv::bench::median(connect_ms));
  fmt::print("{:<28}{:>9.1f} ms\n", "slowest connect",
             *std::max_element(connect_ms.begin(), connect_ms.end()));
  fmt::print("{:<28}{:>9}\n", "connects over 5 s",
             std::count_if(connect_ms.begin(), connect_ms.end(),
                           [](double ms) { return ms > qv::bench::milliseconds(kSlowConnect); }));
  fmt::print("{:<28}{:>9.1f} min\n", "run time",
             std::chrono::duration<double, std::ratio<60>>(Clock::now() - run_start).count());
  return failures == 0 ? 0 : 1;
}
