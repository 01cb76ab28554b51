// The browser flow relay against curl straight to the origin: an HTTPS download and small GETs
// on new connections, (1) direct and (3) through TCP sessions relayed over HTTP/2 to the local
// service's exit, then the resident memory with 48 sessions whose browser side reads slowly.
// One process holds the exit, the origin and the sessions (see README.md).

#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/boot_clock.hpp"
#include "qv/browser_provider/tcp_session.hpp"
#include "qv/testing/local_service.hpp"
#include "qv/world/command.hpp"

namespace {

using namespace qv;
using browser_proxy_core::TunnelScheduler;

class BenchController final : public browser_provider::SessionController {
 public:
  explicit BenchController(asio::any_io_executor executor)
      : scheduler_(TunnelScheduler::create(executor, clock_)) {}
  asio::awaitable<bool> waitUntilHealthy(base::Clock::Duration) override { co_return true; }
  std::shared_ptr<TunnelScheduler> scheduler() override { return scheduler_; }
  Snapshot snapshot() override { return snapshot_; }
  std::optional<base::Clock::Instant> lastRelaySuccess() override { return std::nullopt; }
  void setLastRelaySuccess(base::Clock::Instant) override {}
  void relayFailed() override {}
  browser_provider::SessionRegistry& sessions() override { return registry_; }
  base::Clock& clock() override { return clock_; }

  base::BootClock clock_;
  std::shared_ptr<TunnelScheduler> scheduler_;
  browser_provider::SessionRegistry registry_;
  Snapshot snapshot_;  // set before the first flow
};

// Every accepted connection becomes a session to the origin's address, its name sniffed.
asio::awaitable<void> accept_flows(asio::ip::tcp::acceptor& acceptor,
                                   std::shared_ptr<BenchController> controller,
                                   std::int64_t origin_port) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::error_code error;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    browser_proxy_core::FlowFacts facts{true, browser_proxy_core::FlowProtocol::tcp, std::nullopt,
                                        "127.0.0.1", origin_port};
    auto session = browser_provider::TCPSession::create(
        executor, std::make_unique<browser_provider::TcpStream>(std::move(socket)),
        std::move(facts), false, controller);
    controller->sessions().add(session);
    session->start();
  }
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Path {
  const char* name;
  std::uint16_t port;              // where curl connects in place of the origin
  std::vector<double> throughput;  // MiB/s
  std::vector<double> first_byte;  // ms
  double cpu_per_gib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::stol(argv[1]) : 256;
  const int gets = argc > 2 ? std::stoi(argv[2]) : 200;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  testing::LocalService::Options options;
  testing::BrowserExitOptions exit;
  exit.id = "bench-exit";
  exit.host_name = "127.0.0.1";
  exit.lease.reset();
  exit.hosts = {{"probe.origin.test", "127.0.0.1"}};
  options.browser.exits = {exit};
  options.browser.origins = {testing::OriginOptions{}};
  auto started = testing::LocalService::start(std::move(options));
  if (!started) {
    std::fprintf(stderr, "local service: %s\n", started.error().c_str());
    return 2;
  }
  auto& service = **started;
  const auto origin_port = service.origin_port("probe.origin.test");
  const auto issued = nlohmann::json::parse(service.exit("bench-exit")->unleased_credential(1));
  browser_core::Credential credential;
  credential.username = issued["username"];
  credential.password = issued["password"];
  credential.host = issued["host"];
  credential.port = issued["port"];

  asio::thread_pool pool(2);
  auto controller = std::make_shared<BenchController>(pool.get_executor());
  controller->snapshot_.relay = std::make_shared<browser_provider::ExitRelay>(
      pool.get_executor(), credential, service.ca_file());
  asio::ip::tcp::acceptor acceptor(pool, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(pool, accept_flows(acceptor, controller, origin_port), asio::detached);

  const auto origin = "probe.origin.test:" + std::to_string(origin_port);
  const auto curl = [&](std::uint16_t port, const std::string& path,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl",         "-sS",
                                  "-o",           "/dev/null",
                                  "--cacert",     service.ca_file().string(),
                                  "--connect-to", origin + ":127.0.0.1:" + std::to_string(port),
                                  "-w",           "%{speed_download} %{time_starttransfer}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://" + origin + path);
    return world::run(argv);
  };

  Path paths[] = {{"direct", origin_port, {}, {}, 0},
                  {"product", acceptor.local_endpoint().port(), {}, {}, 0}};
  const auto large = "/large?bytes=" + std::to_string(mib * 1024 * 1024);
  for (int round = 0; round < rounds; ++round) {
    for (auto& path : paths) {
      const double cpu = cpu_seconds();
      const auto got = curl(path.port, large);
      if (!got || got->status != 0) {
        std::fprintf(stderr, "%s download failed: %s\n", path.name,
                     got ? got->text.c_str() : got.error().c_str());
        return 2;
      }
      path.cpu_per_gib = (cpu_seconds() - cpu) / (static_cast<double>(mib) / 1024.0);
      path.throughput.push_back(std::stod(got->text) / (1024.0 * 1024.0));
    }
  }
  for (auto& path : paths) {
    for (int i = 0; i < gets; ++i) {
      const auto got = curl(path.port, "/small");
      if (!got || got->status != 0) return 2;
      path.first_byte.push_back(std::stod(got->text.substr(got->text.find(' ') + 1)) * 1000.0);
    }
  }

  // 48 downloads read at 1 MiB/s by their browsers, direct and then through the sessions. The
  // origin in this process holds each body whole, so the difference between the two is what
  // the sessions (and the exit, also in this process) hold.
  const auto slow_readers = [&](std::uint16_t port) {
    const long before = resident_kib();
    std::vector<std::unique_ptr<world::Process>> slow;
    for (int i = 0; i < 48; ++i) {
      auto process =
          world::Process::spawn({"curl", "-s", "-o", "/dev/null", "--limit-rate", "1M", "--cacert",
                                 service.ca_file().string(), "--connect-to",
                                 origin + ":127.0.0.1:" + std::to_string(port),
                                 "https://" + origin + "/large?bytes=" + std::to_string(32 << 20)},
                                "/dev/null");
      if (process) slow.push_back(std::move(*process));
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const long during = resident_kib() - before;
    for (auto& process : slow) process->stop(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return during;
  };
  const long direct_kib = slow_readers(paths[0].port);
  const long product_kib = slow_readers(paths[1].port);

  std::printf("%-8s %12s %10s %10s %10s\n", "path", "MiB/s", "ttfb p50", "ttfb p99", "cpu s/GiB");
  for (const auto& path : paths) {
    std::printf("%-8s %12.1f %9.2fms %9.2fms %10.2f\n", path.name, median(path.throughput),
                percentile(path.first_byte, 0.5), percentile(path.first_byte, 0.99),
                path.cpu_per_gib);
  }
  std::printf("product/direct throughput %.2f (target 0.5)\n",
              median(paths[1].throughput) / median(paths[0].throughput));
  std::printf(
      "resident growth with 48 slow readers: direct %ld KiB, product %ld KiB, "
      "sessions and exit %ld KiB (bound %d KiB)\n",
      direct_kib, product_kib, product_kib - direct_kib, 48 * (1024 + 160));
  controller->sessions().closeAll();
  acceptor.close();
  pool.stop();
  pool.join();
  return median(paths[1].throughput) / median(paths[0].throughput) >= 0.5 ? 0 : 1;
}
