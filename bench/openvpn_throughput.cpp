// Throughput, CPU and connect time of our OpenVPN client against Debian's openvpn 2.6 client
// with the same profile text, both to the same server of one world, in turn, over UDP and TCP.
// Ours runs twice: as the product runs it (tunnel-extension in OpenVPN mode, started through
// the system VPN service's client) and in this process (the library alone); Debian's reads the
// profile from a pipe (--disable-dco). Root; not a test. Usage: qv_bench_openvpn [seconds]
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "offer_support.hpp"
#include "product_bench.hpp"
#include "qv/netext/client.hpp"
#include "qv/openvpn/profile.hpp"
#include "qv/vpn/enrollment.hpp"
#include "world_client.hpp"

namespace {

using namespace std::chrono_literals;
using qv::world::ServiceWorld;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectBudget = 30s;

// std::exit destroys static objects but not the callers' locals, so whatever must still be stopped
// after a failed step has to be a static, as in start_product.
[[noreturn]] void fail(std::string_view step, std::string_view why) {
  fmt::print(stderr, "qv_bench_openvpn: {}: {}\n", step, why);
  std::exit(2);
}

struct Figures {
  double connect_ms = 0;
  double up_mbps = 0;
  double down_mbps = 0;
  double cpu_seconds_per_gb = 0;
};

struct Transfer {
  double mbps = 0;
  double bytes = 0;
};

// Gives the receiver's figures, so data that was sent but never arrived does not count. It returns
// only on success: after five failed attempts the whole program ends through fail.
Transfer iperf(const ServiceWorld& world, int seconds, bool reverse) {
  std::vector<std::string> argv = {
      "iperf3", "-c", std::string(ServiceWorld::kTargetAddress), "-t", std::to_string(seconds),
      "-J"};
  // With -R the server sends and the client receives, which makes the run a download.
  if (reverse) argv.emplace_back("-R");
  // An iperf3 server takes one test at a time, so a run that follows closely on another can be
  // refused; the pause between attempts lets the server become free.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto run = world.machine().run(argv);
    // A refused run may still end with status 0, its report holding only "error".
    const auto report = run && run->status == 0 ? nlohmann::json::parse(run->text, nullptr, false)
                                                : nlohmann::json();
    // A failed run leaves a null value and unreadable output a discarded one. contains is false
    // for both, so either leads to another attempt instead of an exception.
    if (report.contains("end") && report["end"].contains("sum_received")) {
      const auto& sum = report["end"]["sum_received"];
      // Bits per second become Mbit/s here: 940,000,000 gives 940. The bytes stay unscaled for the
      // CPU cost per gigabyte.
      return {sum.at("bits_per_second").get<double>() / 1e6, sum.at("bytes").get<double>()};
    }
    std::this_thread::sleep_for(500ms);
  }
  fail("iperf3", reverse ? "download" : "upload");
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text{std::istreambuf_iterator<char>(stat), {}};
  // The process name stands in parentheses and may itself hold spaces or a ')', so splitting
  // starts after the last ')'. Skipping two characters passes the ") " and makes the first field
  // read number 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks a second, 200 and
    // 50 ticks give 2.5 s.
    if (index == 14 || index == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes a clock id rather than reading its own thread's time, so the measuring thread can read the
// CPU time of the thread that runs the client.
double thread_cpu_seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Figures measure_transfers(const ServiceWorld& world, int seconds,
                          const std::function<double()>& cpu) {
  Figures figures;
  // The CPU reading brackets both transfers and nothing before them, so the cost of connecting is
  // left out.
  const double cpu_before = cpu();
  const auto up = iperf(world, seconds, false);
  const auto down = iperf(world, seconds, true);
  const double cpu_used = cpu() - cpu_before;
  figures.up_mbps = up.mbps;
  figures.down_mbps = down.mbps;
  // One CPU figure covers both directions: 4 s of CPU for 1.5 GB up and 2.5 GB down is 1 s per GB.
  figures.cpu_seconds_per_gb = cpu_used / ((up.bytes + down.bytes) / 1e9);
  return figures;
}

Figures ours(const ServiceWorld& world, const std::string& content, int seconds) {
  qv::openvpn::WorldClient client(world.machine());
  qv::openvpn_core::Config config;
  config.content = content;
  config.conn_timeout = 10;
  config.clock_tick_ms = 100;
  if (const auto evaluated = client.eval_config(config); evaluated.error)
    fail("profile", evaluated.message);
  // Shared between the runner, which stores its own clock id, and this thread, which reads it
  // while measuring. The initial value would mean the calling thread's own clock.
  std::atomic<clockid_t> clock{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<bool> clock_known{false};
  const auto started = Clock::now();
  std::thread runner([&] {
    // The machine is entered on the runner because connect() runs there. If that fails the thread
    // ends without connecting, and the wait for CONNECTED below reports the failure.
    auto entered = world.machine().enter();
    if (!entered) return;
    // The id is stored before connect() is called, so it is in place by the time a CONNECTED event
    // lets the measuring begin.
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    clock = id;
    clock_known = true;
    client.connect();
  });
  if (!client.wait_for_event("CONNECTED", kConnectBudget)) fail("our client", "no connection");
  // Counts the runner's thread alone; CPU spent on other threads of this process is not part of
  // the figure.
  Figures figures =
      measure_transfers(world, seconds, [&] { return thread_cpu_seconds(clock.load()); });
  figures.connect_ms =
      std::chrono::duration<double, std::milli>(client.connected_at() - started).count();
  // The stop has to come before the join, because the runner ends only when connect() returns.
  client.stop.stop();
  runner.join();
  return figures;
}

Figures debian(const ServiceWorld& world, const std::string& content, int seconds) {
  int ends[2];
  // Both ends start as close-on-exec, and the flag is then cleared on the read end alone. The
  // child thus inherits the end it reads as /dev/fd/N but not the write end, and closing that one
  // here gives it the end of file it needs.
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe", "");
  ::fcntl(ends[0], F_SETFD, 0);
  const auto started = Clock::now();
  auto spawned = world.machine().spawn(
      {"openvpn", "--config", fmt::format("/dev/fd/{}", ends[0]), "--disable-dco", "--verb", "3"});
  ::close(ends[0]);
  // The profile must go out whole in a single write. A short write is treated as a failed start,
  // since the client would read a truncated profile.
  const auto written = ::write(ends[1], content.data(), content.size());
  ::close(ends[1]);
  if (!spawned || written != static_cast<ssize_t>(content.size())) fail("Debian's client", "start");
  auto* process = *spawned;
  // The log is polled every 2 ms, so the connect time can be late by about that much. A client
  // that exits early fails at once with its log instead of using up the budget.
  while (process->log().find("Initialization Sequence Completed") == std::string::npos) {
    if (!process->running() || Clock::now() - started > kConnectBudget)
      fail("Debian's client", process->log());
    std::this_thread::sleep_for(2ms);
  }
  const auto connected = Clock::now();
  Figures figures =
      measure_transfers(world, seconds, [&] { return process_cpu_seconds(process->pid()); });
  figures.connect_ms = std::chrono::duration<double, std::milli>(connected - started).count();
  process->stop();
  return figures;
}

// The product in the world: tunnel-extension with its client, a sign-in token the service
// accepts and the extension's log followed for the connect split. Statics, so that a failed
// step's exit still stops the tunnel and the extension.
struct Product {
  // log and client refer to statics inside start_product, so copies of this struct share them.
  pid_t extension;
  std::string token;
  qv::bench::LogFollower& log;
  qv::netext::VpnServiceClient& client;
};

Product start_product(const ServiceWorld& world) {
  const std::string token = qv::bench::random_token();
  // The service has to know the token before the first connect presents it.
  world.service().add_token(token);
  const auto extension = qv::bench::must(qv::bench::start_extension(world), "tunnel-extension");
  static qv::bench::LogFollower log(extension.process->log_path());
  static qv::netext::VpnServiceClient client(extension.socket);
  // Declared last among the statics so that it is destroyed first, while the client it uses to
  // stop the tunnel still exists.
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  return Product{extension.process->pid(), token, log, client};
}

// Ours as the product runs it: connect time from the start request to the core's state
// "connected", split as the connect benchmark splits it; CPU of the whole extension.
Figures product(const ServiceWorld& world, const Product& ours, bool tcp, int seconds,
                std::string& split) {
  using qv::bench::must;
  // The transport is part of the saved configuration, so it has to be saved before the connect
  // that should use it.
  must(qv::bench::save_configuration(
           ours.client, fmt::format(R"({{"kill_switch":false,"transport_mode":"openvpn",)"
                                    R"("openvpn_transport":"{}"}})",
                                    tcp ? "tcp" : "udp")),
       "saving the configuration");
  // Throws away the lines of earlier runs, so that the second take, after connecting, holds this
  // run's lines.
  ours.log.take();
  const auto times = must(qv::bench::connect(ours.client, ours.token), "connecting");
  split = qv::bench::split_text(qv::bench::split_connect(times, ours.log.take(), std::nullopt));
  Figures figures =
      measure_transfers(world, seconds, [&] { return process_cpu_seconds(ours.extension); });
  // Ends when the poll sees the core connected, not when the log shows it, so it can be slightly
  // later than the core step of the split.
  figures.connect_ms = qv::bench::milliseconds(times.connected - times.requested);
  must(qv::bench::disconnect(ours.client), "disconnecting");
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = qv::world::unavailable()) {
    fmt::print("qv_bench_openvpn: {}\n", *reason);
    return 77;
  }
  // Without an argument each transfer lasts 5 s. Text that is not a number reads as 0 and is
  // raised to 1, as are negative values.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto made = ServiceWorld::create();
  if (!made) fail("world", made.error());
  const ServiceWorld& world = **made;
  auto iperf_server =
      world.internet().spawn({"iperf3", "-s", "-B", std::string(ServiceWorld::kTargetAddress)});
  if (!iperf_server) fail("iperf3 server", iperf_server.error());
  const auto enrollment = qv::vpn::openvpn_enrollment();
  if (!enrollment) fail("enrollment", "");
  // The offer is made for this enrollment's certificate request, and the profiles below use the
  // key of the same enrollment; the two must stay paired.
  const auto [offer, mtu] = qv::openvpn::openvpn_offer(world, enrollment->certificate_request);
  // Every client on port 1194: the product's TCP steps would try 443 first.
  (*made)->offer_openvpn_tcp_ports({1194});
  // Started once and used for both links; only the saved configuration changes between them.
  const Product in_extension = start_product(world);
  fmt::print("{:<6} {:<8} {:>11} {:>11} {:>11} {:>12}\n", "link", "client", "connect ms",
             "up Mbit/s", "down Mbit/s", "CPU s/GB");
  for (const bool tcp : {false, true}) {
    const auto config = qv::openvpn::build_config(
        qv::vpn::ProtocolDescriptor::for_step({offer}, enrollment->key.view(), 1194, tcp), mtu,
        10s);
    if (!config) fail("profile", config.error().text());
    const std::string content(config->content()->view());
    std::string split;
    // The three clients run strictly one after another, each stopped before the next starts, so
    // they do not compete for the CPU or the iperf3 server.
    const auto extension = product(world, in_extension, tcp, seconds, split);
    const auto library = ours(world, content, seconds);
    const auto their = debian(world, content, seconds);
    for (const auto& [name, f] : {std::pair{"product", extension}, std::pair{"library", library},
                                  std::pair{"Debian", their}}) {
      fmt::print("{:<6} {:<8} {:>11.0f} {:>11.0f} {:>11.0f} {:>12.2f}\n", tcp ? "TCP" : "UDP", name,
                 f.connect_ms, f.up_mbps, f.down_mbps, f.cpu_seconds_per_gb);
    }
    fmt::print("{:<6} product connect split: {}\n", tcp ? "TCP" : "UDP", split);
    // Ratios above 1 mean that ours is faster: 900 against Debian's 750 Mbit/s prints 1.20.
    fmt::print(
        "{:<6} product/Debian: up {:.2f}, down {:.2f}; library/Debian: up {:.2f}, down {:.2f}\n",
        tcp ? "TCP" : "UDP", extension.up_mbps / their.up_mbps,
        extension.down_mbps / their.down_mbps, library.up_mbps / their.up_mbps,
        library.down_mbps / their.down_mbps);
  }
  return 0;
}
