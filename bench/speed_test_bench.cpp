// The desktop app's speed test against iperf3 over the same namespaces, in the same run: the app's
// own builder in the ui host (qv-desktop-ui-host --window) in a desktop session of its own whose
// programs run in a ServiceWorld's machine, started from the page against the local service's
// speed-test host, unthrottled; then iperf3 from the machine to a server on the service's address,
// both ways. Each on the machine's own path and again with the product's tunnel connected
// (tunnel-extension, WireGuard). The app's figures are turned back into bits per second (its
// rate formula divides by 2^20 and multiplies by 1.06) and set against iperf3's: the ratio
// speed test / iperf3 (target at least 0.5). The app's resident memory is sampled every 20 ms
// from before the first run to the end of the last: the growth of its peak over its idle figure
// (target under 64 MiB: no body is ever held). See README.md. Not a test.
//
// Usage (root): qv_bench_speed_test [seconds per iperf3 run, default 10]
// Exit status: 0 targets met, 1 a target missed, 2 a step failed, 77 not possible here.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "product_bench.hpp"
#include "qv/desktop_session/desktop_session.hpp"
#include "qv/netext/client.hpp"
#include "qv/world/service_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::bench::Clock;
using qv::bench::must;
using qv::world::ServiceWorld;

constexpr double kRatioTarget = 0.5;
constexpr std::uint64_t kGrowthTargetKib = 64 * 1024;
constexpr std::uint16_t kIperfPort = qv::bench::kIperfPort;

// Bits per second of one of the app's figures: megabits of 2^20 bits, times 1.06.
double bits_per_second(double figure) {
  return figure / 1.06 * 1048576.0;
}

// Runs `body` in the host's page (an async function's body) and gives its result.
json eval(qv::world::Conversation& host, std::string_view body, std::chrono::seconds bound) {
  static int next = 1;
  const int id = next++;
  if (!host.send(json{{"eval", id}, {"body", body}}.dump())) {
    qv::bench::fail("page", "the host's input is closed");
  }
  const auto answer = host.wait_for(
      [&](std::string_view text) {
        const auto line = json::parse(text, nullptr, false);
        return line.is_object() && line.value("eval", -1) == id;
      },
      bound);
  if (!answer) qv::bench::fail("page", fmt::format("no answer within {} s", bound.count()));
  const auto line = json::parse(answer->second);
  if (!line.contains("result")) qv::bench::fail("page", answer->second);
  return line["result"];
}

// Samples a process's VmRSS (KiB) on a thread of its own and keeps the largest.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (const auto resident = qv::bench::resident_kib(pid)) {
              std::uint64_t seen = peak_.load();
              while (resident->total > seen &&
                     !peak_.compare_exchange_weak(seen, resident->total)) {
              }
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  std::uint64_t peak() const { return peak_.load(); }

 private:
  std::atomic<std::uint64_t> peak_{0};
  std::jthread thread_;
};

// Figures of one path: the app's two rates and iperf3's, in bits per second.
struct PathFigures {
  double app_down = 0, app_up = 0, iperf_down = 0, iperf_up = 0;
};

// One speed test from the page, unthrottled: the last payload, which must be "done".
json run_speed_test(qv::world::Conversation& host) {
  const auto started = eval(host,
                            "window.__speedTest = []; "
                            "const r = await fetch('ipc://localhost/speed_test_start', "
                            "{method: 'POST', body: '{}'}); return r.status",
                            60s);
  if (started != json(200)) qv::bench::fail("speed_test_start", started.dump());
  const auto last = eval(host,
                         "const end = () => window.__speedTest.find(p => p.phase === 'done' || "
                         "p.phase === 'failed'); "
                         "while (!end()) await new Promise(r => setTimeout(r, 100)); return end()",
                         180s);
  if (last.value("phase", "") != "done") qv::bench::fail("speed test", last.dump());
  return last;
}

PathFigures measure_path(const ServiceWorld& world, qv::world::Conversation& host, int seconds,
                         std::string_view path) {
  PathFigures figures;
  const auto last = run_speed_test(host);
  figures.app_down = bits_per_second(last["downloadMbps"].get<double>());
  figures.app_up = bits_per_second(last["uploadMbps"].get<double>());
  const auto address = std::string(ServiceWorld::kInternetAddress);
  figures.iperf_down =
      must(qv::bench::iperf(world.machine(), address, kIperfPort, seconds, true), "iperf3 down")
          .bits_per_second;
  figures.iperf_up =
      must(qv::bench::iperf(world.machine(), address, kIperfPort, seconds), "iperf3 up")
          .bits_per_second;
  fmt::print(
      "{:<7} speed test down {:>8.1f} Mbit/s ({:.2f} shown), up {:>8.1f} Mbit/s ({:.2f} shown); "
      "iperf3 down {:>8.1f}, up {:>8.1f} Mbit/s; ratio down {:.3f}, up {:.3f}\n",
      path, figures.app_down / 1e6, last["downloadMbps"].get<double>(), figures.app_up / 1e6,
      last["uploadMbps"].get<double>(), figures.iperf_down / 1e6, figures.iperf_up / 1e6,
      figures.app_down / figures.iperf_down, figures.app_up / figures.iperf_up);
  return figures;
}

// The pid of the host once the session's wrappers have exec'd into it.
pid_t settle(pid_t pid) {
  const auto give_up = Clock::now() + 20s;
  while (Clock::now() < give_up) {
    std::error_code error;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) == QV_DESKTOP_UI_HOST) break;
    std::this_thread::sleep_for(5ms);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::block_stop_signals();
  if (!qv::bench::runnable_here("qv_bench_speed_test")) return 77;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  static const auto world = must(ServiceWorld::create(), "world");
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  must(world->internet().spawn({"iperf3", "-s", "-B", std::string(ServiceWorld::kInternetAddress),
                                "-p", std::to_string(kIperfPort)}),
       "iperf3 server");
  const auto extension = must(qv::bench::start_extension(*world), "tunnel-extension");
  static qv::netext::VpnServiceClient client(extension.socket);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  must(qv::bench::save_configuration(client), "configuration");

  const fs::path folder =
      fs::temp_directory_path() / fmt::format("qv-bench-speed-test-{}", ::getpid());
  fs::create_directories(folder / "home");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
  qv::desktop_session::SessionOptions options;
  options.folder = folder / "session";
  options.user.uid = 4242;
  options.user.gid = 4242;
  options.user.home = folder / "home";
  options.network_namespace = world->machine().name();
  static auto session =
      must(qv::desktop_session::DesktopSession::start(std::move(options)), "desktop session");
  static auto host =
      must(session->start_conversation({QV_DESKTOP_UI_HOST, "--window"}, "app-host.log"),
           "qv-desktop-ui-host");
  eval(*host,
       "while (!window.__QV_IPC__) await new Promise(r => setTimeout(r, 20)); "
       "window.__speedTest = []; const handler = 900001; const deliver = window.__QV_EVENT__; "
       "window.__QV_EVENT__ = (text) => { const e = JSON.parse(text); "
       "if (e.id === handler && e.event === 'speed-test') window.__speedTest.push(e.payload); "
       "if (deliver) deliver(text); }; "
       "const r = await fetch('ipc://localhost/shell:listen', {method: 'POST', "
       "body: JSON.stringify({event: 'speed-test', handler})}); return r.status",
       120s);
  const pid_t pid = settle(host->pid());
  std::this_thread::sleep_for(5s);
  const auto idle = must(qv::bench::resident_kib(pid), "idle memory");

  PathFigures direct;
  PathFigures tunnel;
  std::uint64_t peak = 0;
  {
    const PeakSampler sampler(pid);
    direct = measure_path(*world, *host, seconds, "direct");
    must(qv::bench::connect(client, token), "connect");
    tunnel = measure_path(*world, *host, seconds, "tunnel");
    peak = sampler.peak();
  }
  must(qv::bench::disconnect(client), "disconnect");
  host->close_input();
  host->stop(10s);
  session.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  const std::uint64_t growth = peak > idle.total ? peak - idle.total : 0;
  fmt::print(
      "app resident memory: idle {} KiB, peak during the runs {} KiB, growth {} KiB "
      "(target under {} KiB)\n",
      idle.total, peak, growth, kGrowthTargetKib);
  const double lowest =
      std::min({direct.app_down / direct.iperf_down, direct.app_up / direct.iperf_up,
                tunnel.app_down / tunnel.iperf_down, tunnel.app_up / tunnel.iperf_up});
  fmt::print("lowest ratio speed test / iperf3 {:.3f} (target at least {:.1f})\n", lowest,
             kRatioTarget);
  return lowest >= kRatioTarget && growth < kGrowthTargetKib ? 0 : 1;
}
