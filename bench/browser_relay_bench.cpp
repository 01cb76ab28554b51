// The browser flow relay in a service world, against curl without it: an HTTPS download and
// small GETs on new connections, through (1) nothing (direct), (2) nghttpx with tinyproxy as
// curl's HTTPS proxy, (3) TCP sessions relayed over HTTP/2 to the service's exit and (4) the
// same sessions with nghttpx as the exit, (5) the browser-proxy daemon intercepting curl run in
// the browser group, signed in and connected through the service's exit; then the relaying
// process's resident memory with 48 browsers that read slowly. `--windows` repeats (3) and (4)
// over a range of stream windows. The sessions run in a process of their own in the machine
// namespace (see README.md).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/boot_clock.hpp"
#include "qv/browser_core/command_router.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_provider/tcp_session.hpp"
#include "qv/json/value.hpp"
#include "qv/world/service_world.hpp"

namespace {

using namespace qv;
using browser_proxy_core::TunnelScheduler;
using world::ServiceWorld;

// Stands in for the session controller that every flow of the relaying process shares. Health
// waits answer true at once and reports of relay success or failure are dropped, so the figures
// hold no waiting on connection state.
class BenchController final : public browser_provider::SessionController {
 public:
  explicit BenchController(asio::any_io_executor executor)
      : scheduler_(TunnelScheduler::create(executor, clock_)) {}
  asio::awaitable<bool> waitUntilHealthy(base::Clock::Duration) override { co_return true; }
  std::shared_ptr<TunnelScheduler> scheduler() override { return scheduler_; }
  Snapshot snapshot() override { return snapshot_; }
  // Stays empty for the life of the process, because the setter below discards what it is given.
  std::optional<base::Clock::Instant> lastRelaySuccess() override { return std::nullopt; }
  void setLastRelaySuccess(base::Clock::Instant) override {}
  void relayFailed() override {}
  browser_provider::SessionRegistry& sessions() override { return registry_; }
  base::Clock& clock() override { return clock_; }

  // Must stay declared before scheduler_: members are initialised in this order, and the
  // constructor hands clock_ to TunnelScheduler::create.
  base::BootClock clock_;
  std::shared_ptr<TunnelScheduler> scheduler_;
  browser_provider::SessionRegistry registry_;
  // snapshot() copies this without a lock while pool threads run, hence the need to fill it in
  // before accept_flows is spawned.
  Snapshot snapshot_;  // set before the first flow
};

// Every accepted connection becomes a session to the origin's address, its name sniffed.
asio::awaitable<void> accept_flows(asio::ip::tcp::acceptor& acceptor,
                                   std::shared_ptr<BenchController> controller,
                                   std::string origin_address, std::int64_t origin_port) {
  // The thread pool's executor, as run_sessions spawns this coroutine on the pool; the sessions
  // run there too.
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::error_code error;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    // Closing the acceptor in the stop handler ends the pending accept with an error, which is how
    // this loop finishes. Other accept errors end it as well.
    if (error) co_return;
    // The destination comes from the command line and not from the socket: curl was steered here
    // with --connect-to, so the socket itself only knows 127.0.0.1.
    browser_proxy_core::FlowFacts facts{true, browser_proxy_core::FlowProtocol::tcp, std::nullopt,
                                        origin_address, origin_port};
    auto session = browser_provider::TCPSession::create(
        executor, std::make_unique<browser_provider::TcpStream>(std::move(socket)),
        std::move(facts), false, controller);
    // Registered before it starts, so that closeAll() at shutdown reaches a session as soon as it
    // runs.
    controller->sessions().add(session);
    session->start();
  }
}

// The relaying process: qv_bench_browser_relay --sessions <exit host> <port> <username>
// <password> <origin address> <origin port> <stream window> <connection window>. Prints
// "port N" once it listens on 127.0.0.1:N, then relays until SIGTERM.
int run_sessions(char** args) {
  // main passes argv + 2, so args[0] is the exit host and args[7] the connection window. The order
  // has to match the argument list built in Bench::sessions.
  browser_core::Credential credential;
  credential.host = args[0];
  credential.port = std::stoll(args[1]);
  credential.username = args[2];
  credential.password = args[3];
  const browser_relay::RelayWindows windows{std::stoi(args[6]), std::stoi(args[7])};
  asio::thread_pool pool(2);
  auto controller = std::make_shared<BenchController>(pool.get_executor());
  // Set before the acceptor exists, so the first flow already finds its relay in the snapshot.
  controller->snapshot_.relay =
      std::make_shared<browser_provider::ExitRelay>(pool.get_executor(), credential, windows);
  // Port 0 lets the kernel pick a free port, so several relaying processes can run side by side;
  // the choice is reported on stdout below.
  asio::ip::tcp::acceptor acceptor(pool, {asio::ip::make_address("127.0.0.1"), 0});
  // The coroutine holds the acceptor by reference. That works because this function stays in
  // pool.join() until the pool has stopped.
  asio::co_spawn(pool, accept_flows(acceptor, controller, args[4], std::stoll(args[5])),
                 asio::detached);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  // Stdout is buffered when it is not a terminal. Without the flush the parent could wait for the
  // port line until its deadline.
  std::fflush(stdout);
  asio::signal_set stop(pool, SIGTERM, SIGINT);
  // No new flows first, then the open sessions are closed, and only then does the pool stop, since
  // a stopped pool runs no further handlers.
  stop.async_wait([&](std::error_code, int) {
    acceptor.close();
    controller->sessions().closeAll();
    pool.stop();
  });
  // Blocks for the whole run: the pending accept and signal wait keep the pool busy until the
  // handler above stops it.
  pool.join();
  return 0;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: of 4 samples, index 2, the third smallest. No samples give 0.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Picks a sample without interpolating: with 200 samples, p = 0.99 gives index 198, the second
// largest. The clamp keeps p = 1 inside the vector, and no samples give 0.
double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// The fields of /proc/<pid>/stat after the command name, from the state (field 3) on.
std::optional<std::istringstream> stat_fields(const std::string& pid) {
  // A process that has already exited leaves the text empty, which ends in nullopt below; callers
  // skip such a process.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so only the last one marks its end.
  const auto close = text.rfind(')');
  // The fields start two characters on, after the parenthesis and a space. The length check keeps
  // substr from throwing on a truncated line.
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  return std::istringstream(text.substr(close + 2));
}

// A process and its descendants.
std::vector<pid_t> with_descendants(pid_t root) {
  // The vector is both result and work list. Each entry triggers one pass over /proc that appends
  // its children, so with 10 the parent of 11 and 11 of 12, it grows from {10} to {10, 11, 12}.
  std::vector<pid_t> tree{root};
  // Goes by index because push_back inside the loop can reallocate the vector and would invalidate
  // iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      // Only the all-digit entries of /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto fields = stat_fields(name);
      std::string state;
      pid_t parent = 0;
      // The stream starts at the state, so the second value read is the parent's pid. A process
      // that vanished meanwhile has no fields and is passed over.
      if (fields && *fields >> state >> parent && parent == tree[i]) {
        tree.push_back(std::stoi(name));
      }
    }
  }
  return tree;
}

// User and system CPU seconds of these processes and their descendants.
double cpu_seconds(const std::vector<pid_t>& roots) {
  double total = 0;
  for (const pid_t root : roots) {
    for (const pid_t pid : with_descendants(root)) {
      auto fields = stat_fields(std::to_string(pid));
      if (!fields) continue;
      std::string skip;
      // Drops the eleven fields 3 to 13, which leaves utime and then stime as the next two values.
      for (int field = 3; field < 14; ++field) *fields >> skip;  // up to utime (field 14)
      double user = 0;
      double system = 0;
      *fields >> user >> system;
      // The kernel counts in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
      total += (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return total;
}

// Resident KiB of these processes and their descendants.
long resident_kib(const std::vector<pid_t>& roots) {
  long total = 0;
  for (const pid_t root : roots) {
    for (const pid_t pid : with_descendants(root)) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        // The label is six characters long; stol skips the padding after it and stops at the unit.
        // Pages shared between processes count once for each of them.
        if (line.starts_with("VmRSS:")) total += std::stol(line.substr(6));
      }
    }
  }
  return total;
}

// One way for curl to reach the origin, with the samples taken on it. Bench's download, first_byte
// and slow_readers fill in the figures, and the tables are printed from them. The constructor
// takes just the description, so a new path starts with no samples.
struct Path {
  Path(std::string name, std::vector<std::string> curl_options, std::vector<pid_t> relaying,
       std::vector<std::string> prefix = {})
      : name(std::move(name)),
        curl_options(std::move(curl_options)),
        relaying(std::move(relaying)),
        prefix(std::move(prefix)) {}

  std::string name;
  std::vector<std::string> curl_options;  // how curl reaches the origin on this path
  std::vector<pid_t> relaying;            // the processes that relay (none when direct)
  std::vector<std::string> prefix;        // what runs curl (in the browser group)
  std::vector<double> throughput;         // MiB/s
  std::vector<double> first_byte;         // ms
  // CPU seconds the relaying processes spent for each GiB downloaded, one sample per download; 0
  // on a path without such processes.
  std::vector<double> cpu_per_gib;
  // Resident memory just before the slow readers start, the level that slow_kib is measured from.
  long base_kib = 0;
  long slow_kib = 0;  // the relaying processes' growth with 48 slow readers
};

// Runs curl in the machine namespace along a given Path and records what it measures there. It
// also starts the relaying processes for the session paths and remembers them, so that
// stop_sessions() can end them together.
class Bench {
 public:
  Bench(ServiceWorld& world, const char* self) : world_(world), self_(self) {}

  // A relaying process in the machine through `exit`; the path that reaches the origin by it.
  std::optional<Path> sessions(const std::string& name, const world::ServiceWorld::Exit& exit,
                               const std::string& username, const std::string& password,
                               browser_relay::RelayWindows windows) {
    // Has to be the origin that command() puts in the URL, because curl applies --connect-to only
    // to a matching host and port.
    const auto& origin = ServiceWorld::kOrigins[0];
    auto process = world_.machine().spawn(
        {self_, "--sessions", std::string(exit.host_name), "443", username, password,
         std::string(origin.address), std::to_string(origin.port), std::to_string(windows.stream),
         std::to_string(windows.connection)});
    if (!process) return std::nullopt;
    // Waits for the first full line of the child's output, at most 20 seconds. A child that exits
    // early ends the wait at once, and its output goes into the message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log;
    while ((log = (*process)->log()).find('\n') == std::string::npos) {
      if (!(*process)->running() || std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s: the sessions did not start: %s\n", name.c_str(), log.c_str());
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    processes_.push_back(*process);
    // Skips the five characters of "port ": from "port 40123" and a newline this reads 40123, as
    // stoi stops at the newline.
    const auto port = std::stoi(log.substr(5));
    // --connect-to changes only where curl connects. The URL keeps the origin's name, so the TLS
    // handshake still carries that name for the session to sniff.
    return Path{name,
                {"--connect-to", fmt::format("{}:{}:127.0.0.1:{}", origin.name, origin.port, port)},
                {(*process)->pid()}};
  }

  // Ends the relaying processes that sessions() started.
  void stop_sessions() {
    // Clearing the list lets this be called again without effect, as main does after a run that
    // has already stopped its sessions.
    for (auto* process : processes_) process->stop(std::chrono::seconds(2));
    processes_.clear();
  }

  // Takes one throughput and one CPU sample. The CPU cost is the difference of two readings around
  // the download: 0.5 s over 256 MiB, a quarter of a GiB, is recorded as 2.0 s/GiB. A failed
  // download records nothing.
  bool download(Path& path, long mib) {
    const double cpu = cpu_seconds(path.relaying);
    auto got = curl(path, "/large?bytes=" + std::to_string(mib << 20));
    if (!got) return false;
    path.cpu_per_gib.push_back((cpu_seconds(path.relaying) - cpu) /
                               (static_cast<double>(mib) / 1024.0));
    path.throughput.push_back(got->first / (1024.0 * 1024.0));
    return true;
  }

  // Each call is a new curl process and so a new connection: the time includes connecting and the
  // TLS handshake. curl reports seconds, stored here as milliseconds.
  bool first_byte(Path& path) {
    auto got = curl(path, "/");
    if (!got) return false;
    path.first_byte.push_back(got->second * 1000.0);
    return true;
  }

  // 48 downloads read at 1 MiB/s by their browsers: the relaying processes' resident memory
  // before and at its highest over `seconds`. The browsers' socket buffers take the first
  // megabytes of each flow before the sessions have to hold any.
  void slow_readers(Path& path, std::chrono::seconds seconds) {
    path.base_kib = resident_kib(path.relaying);
    std::vector<world::Process*> slow;
    for (int i = 0; i < 48; ++i) {
      // 128 MiB at 1 MiB/s lasts about 128 seconds, far longer than the 8 or 30 seconds watched,
      // so no reader finishes during the measurement.
      auto argv = command(path, "/large?bytes=" + std::to_string(128 << 20));
      // Inserts right behind the word curl, which follows the prefix. With the four-word setpriv
      // prefix curl is at index 4 and the option goes in at 5; further forward it would be read by
      // setpriv.
      argv.insert(argv.begin() + static_cast<long>(path.prefix.size()) + 1, {"--limit-rate", "1M"});
      auto process = world_.machine().spawn(argv);
      if (process) slow.push_back(*process);
    }
    // Starting from the base means the growth can't come out negative when memory shrinks.
    long peak = path.base_kib;
    const auto end = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < end) {
      peak = std::max(peak, resident_kib(path.relaying));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (auto* process : slow) process->stop(std::chrono::milliseconds(200));
    path.slow_kib = peak - path.base_kib;
    // Gives the relaying processes time to wind down the cut connections before anything else is
    // measured.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

 private:
  std::vector<std::string> command(const Path& path, const std::string& target) const {
    const auto& origin = ServiceWorld::kOrigins[0];
    std::vector<std::string> argv = path.prefix;
    // The body is thrown away and the two -w figures are printed in the order in which curl()
    // reads them back. -sS hides the progress meter but keeps error messages.
    argv.insert(argv.end(), {"curl", "-sS", "-o", "/dev/null", "-w",
                             "%{speed_download} %{time_starttransfer}"});
    argv.insert(argv.end(), path.curl_options.begin(), path.curl_options.end());
    argv.push_back(fmt::format("https://{}{}", origin.name, target));
    return argv;
  }

  // curl in the machine: bytes a second and seconds to the first byte.
  std::optional<std::pair<double, double>> curl(const Path& path, const std::string& target) {
    auto got = world_.machine().run(command(path, target));
    if (!got || got->status != 0) {
      std::fprintf(stderr, "%s: curl %s failed: %s\n", path.name.c_str(), target.c_str(),
                   got ? got->text.c_str() : got.error().c_str());
      return std::nullopt;
    }
    std::istringstream fields(got->text);
    double speed = 0;
    double first = 0;
    fields >> speed >> first;
    return std::pair{speed, first};
  }

  ServiceWorld& world_;
  const char* self_;
  std::vector<world::Process*> processes_;
};

// A column without samples prints as 0. The time cells are eight wide plus "ms", which fills the
// ten characters of their headings.
void print_paths(const std::vector<Path>& paths) {
  std::printf("%-26s %9s %10s %10s %10s %12s\n", "path", "MiB/s", "ttfb p50", "ttfb p99",
              "cpu s/GiB", "48 slow KiB");
  for (const auto& path : paths) {
    std::printf("%-26s %9.1f %8.2fms %8.2fms %10.2f %12ld\n", path.name.c_str(),
                median(path.throughput), percentile(path.first_byte, 0.5),
                percentile(path.first_byte, 0.99), median(path.cpu_per_gib), path.slow_kib);
  }
}

// The logins for the two exits under comparison, the service's own and nghttpx.
struct Hops {
  std::string our_username, our_password;
  std::string nghttpx_username, nghttpx_password;
};

Hops hops_of(ServiceWorld& world) {
  // The same entry that both comparisons pass to Bench::sessions; a credential belongs to its
  // exit, so the two must change together.
  const auto& ours = ServiceWorld::kExits[1];
  const auto issued =
      nlohmann::json::parse(world.service().exit(std::string(ours.id))->unleased_credential(1));
  // Dereferenced without a check, which relies on main creating the world with nghttpx_exit set.
  const auto& nghttpx = *world.nghttpx_credential();
  return {issued["username"], issued["password"], nghttpx.username, nghttpx.password};
}

// The browser-proxy daemon in the machine, intercepting /usr/bin/curl run in the browser group;
// signed in by a device code approved at the service and connected through its exit.
class InterceptingDaemon {
 public:
  // Given to the daemon as its browser group and to setpriv for curl. Both must use the same
  // number, or curl's connections would not count as the browser's.
  static constexpr gid_t kBrowserGroup = 47320;

  explicit InterceptingDaemon(ServiceWorld& world)
      : world_(world), dir_(world.world().directory() / "browser-bench") {}

  // Brings the daemon up to a connected state in steps that each need the one before: socket,
  // saved configuration, runtime record, sign-in, connection. The first step that fails prints its
  // reason and gives nullopt.
  std::optional<Path> start() {
    std::filesystem::create_directories(dir_ / "run");
    const auto socket = (dir_ / "run" / "browser-proxy.sock").string();
    auto daemon = world_.machine().spawn(
        {QV_BROWSER_PROXY, "--socket", socket, "--group-folder", (dir_ / "group").string(),
         "--identity-folder", (dir_ / "identity").string(), "--allowed-group", "47300",
         "--product-executable", QV_BROWSER_PROXY_CTL, "--browser-group",
         std::to_string(kBrowserGroup), "--browser", "/usr/bin/curl=com.apple.safari",
         "--log-level", "warn"});
    if (!daemon) return fail(daemon.error());
    const auto listening = [&] { return std::filesystem::exists(socket); };
    if (!wait_for(listening)) return fail("the daemon does not listen: " + (*daemon)->log());
    const auto configuration = dir_ / "configuration.json";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the control program reads it.
    std::ofstream(configuration) << R"({"description": "Quorvel Safari Protection",
      "enabled": true, "on_demand": {"enabled": true, "rules": [{"action": "connect"}]}})";
    auto saved = world_.machine().run({QV_BROWSER_PROXY_CTL, "--socket", socket, "--proxy-program",
                                       QV_BROWSER_PROXY, "save", configuration.string()});
    if (!saved || saved->status != 0) return fail("the configuration was not saved");

    // This process meets the daemon through files: the store and the notify folder lie under the
    // same group folder that the daemon got on its command line.
    const browser_core::SharedStore store(dir_ / "group" / "state");
    browser_core::ExtensionCommandRouter router({
        .store = store,
        .notify_folder = dir_ / "group" / "notify",
        .version = "2.0.4",
        .applyTimeout = std::chrono::seconds(12),
        .providerSync = std::nullopt,
        .openApp = [](browser_core::AppRoute) {},
    });
    const auto command = [&](const char* text) { return router.handle(*json::parse(text)); };
    if (!wait_for([&] { return store.runtime().has_value(); })) return fail("no runtime record");
    const auto paired = command(R"({"v":1,"type":"PAIR_START"})");
    if (paired["ok"] != true) return fail("no device code: " + paired.dump());
    const std::string code = paired["value"]["userCode"];
    // Plays the user's part in the sign-in, approving at the service the code that PAIR_START
    // returned.
    world_.service().decide_device_code(code, local_service::DeviceCodeState::approved);
    if (!wait_for([&] { return store.account().has_value(); })) return fail("not signed in");
    // The answer is not examined; what counts is the status in the runtime record, awaited next.
    command(R"({"v":1,"type":"CONNECT"})");
    if (!wait_for([&] {
          const auto runtime = store.runtime();
          return runtime && runtime->status == browser_core::ConnectionStatus::connected;
        })) {
      return fail("not connected");
    }
    // The table's rules follow the runtime record within moments.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    daemon_ = *daemon;
    // No curl options are needed, as the daemon picks up the connections by group. setpriv
    // switches to that group, drops the supplementary ones and then runs curl.
    return Path{"(5) intercepted, daemon",
                {},
                {(*daemon)->pid()},
                {"setpriv", fmt::format("--regid={}", kBrowserGroup), "--clear-groups", "--"}};
  }

  void stop() {
    if (daemon_) daemon_->stop(std::chrono::seconds(10));
    daemon_ = nullptr;
  }

 private:
  static std::optional<Path> fail(const std::string& why) {
    std::fprintf(stderr, "(5) intercepted: %s\n", why.c_str());
    return std::nullopt;
  }
  // Polls every 50 ms for up to 60 seconds and returns as soon as the condition holds.
  static bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  ServiceWorld& world_;
  std::filesystem::path dir_;
  world::Process* daemon_ = nullptr;
};

// The five paths at the default windows.
int compare_paths(ServiceWorld& world, Bench& bench, long mib, int gets, int rounds) {
  const auto hops = hops_of(world);
  const auto nghttpx = ServiceWorld::kNghttpxExit;
  std::vector<Path> paths;
  // The order of these five entries matters: the ratios below address them by index, 0 for (1) up
  // to 4 for (5).
  paths.push_back(Path{"(1) direct", {}, {}});
  paths.push_back(Path{"(2) nghttpx+tinyproxy",
                       {"--proxy", fmt::format("https://{}:443", nghttpx.host_name), "--proxy-user",
                        hops.nghttpx_username + ":" + hops.nghttpx_password},
                       {*world.nghttpx_pid(), *world.tinyproxy_pid()}});
  auto ours = bench.sessions("(3) sessions, our exit", ServiceWorld::kExits[1], hops.our_username,
                             hops.our_password, {});
  auto theirs = bench.sessions("(4) sessions, nghttpx exit", nghttpx, hops.nghttpx_username,
                               hops.nghttpx_password, {});
  InterceptingDaemon daemon(world);
  auto intercepted = daemon.start();
  // Sessions that did start are still ended on this early return, by the stop_sessions() call in
  // main.
  if (!ours || !theirs || !intercepted) return 2;
  paths.push_back(std::move(*ours));
  paths.push_back(std::move(*theirs));
  paths.push_back(std::move(*intercepted));

  // Every round visits each path in turn, so a change in the machine's load during the run spreads
  // over all of them and does not fall on one.
  for (int round = 0; round < rounds; ++round) {
    for (auto& path : paths) {
      if (!bench.download(path, mib)) return 2;
    }
  }
  for (int i = 0; i < gets; ++i) {
    for (auto& path : paths) {
      if (!bench.first_byte(path)) return 2;
    }
  }
  for (auto& path : paths) {
    // The direct path has no relaying process whose memory could grow.
    if (!path.relaying.empty()) bench.slow_readers(path, std::chrono::seconds(8));
  }
  bench.stop_sessions();
  daemon.stop();

  print_paths(paths);
  // Each session path is set against the one it competes with: (3) against direct, (4) against
  // nghttpx with tinyproxy.
  const double ours_ratio = median(paths[2].throughput) / median(paths[0].throughput);
  const double theirs_ratio = median(paths[3].throughput) / median(paths[1].throughput);
  const double first_byte_gap =
      percentile(paths[3].first_byte, 0.5) - percentile(paths[1].first_byte, 0.5);
  // 48 readers at 1184 KiB each, 56832 KiB in total.
  const long bound = 48 * (1024 + 160);
  std::printf("(3)/(1) throughput %.2f (target 0.5)\n", ours_ratio);
  std::printf("(4)/(2) throughput %.2f (target 0.8)\n", theirs_ratio);
  std::printf("(4)-(2) first byte p50 %+.2f ms (target at most 2 ms)\n", first_byte_gap);
  std::printf("sessions' growth with 48 slow readers: (3) %ld KiB, (4) %ld KiB (bound %ld KiB)\n",
              paths[2].slow_kib, paths[3].slow_kib, bound);
  // The intercepted path against direct and against nghttpx alone; its first byte on a new
  // connection is the flow's set-up with attribution, the relay hop and the origin's answer.
  std::printf("(5)/(1) throughput %.2f, (5)/(2) throughput %.2f\n",
              median(paths[4].throughput) / median(paths[0].throughput),
              median(paths[4].throughput) / median(paths[1].throughput));
  std::printf(
      "(5) flow set-up with attribution to the first byte: p50 %.2f ms, p99 %.2f ms "
      "(direct p50 %.2f ms)\n",
      percentile(paths[4].first_byte, 0.5), percentile(paths[4].first_byte, 0.99),
      percentile(paths[0].first_byte, 0.5));
  // Path (5) is reported but has no part in the verdict. A result of 1 means that everything was
  // measured and some target was missed, while 2 means a step failed.
  const bool met = ours_ratio >= 0.5 && theirs_ratio >= 0.8 && first_byte_gap <= 2.0 &&
                   paths[2].slow_kib <= bound && paths[3].slow_kib <= bound;
  return met ? 0 : 1;
}

// (3) and (4) over stream windows of 256 KiB to 4 MiB, the connection's 16 times the stream's
// (at most 2^31 - 1).
int compare_windows(ServiceWorld& world, Bench& bench, long mib, int rounds) {
  const auto hops = hops_of(world);
  std::printf("%-8s %-12s %-11s %9s %10s %12s %12s\n", "exit", "stream KiB", "conn KiB", "MiB/s",
              "cpu s/GiB", "48 slow KiB", "per stream");
  for (const std::int32_t kib : {256, 512, 1024, 2048, 4096}) {
    // The 64-bit factor keeps the product from overflowing before the cap applies. 256 KiB gives
    // 262144 and 4194304 bytes; the largest step, 4096 KiB, gives a connection window of 67108864,
    // still below the cap.
    const browser_relay::RelayWindows windows{
        kib << 10,
        static_cast<std::int32_t>(std::min<std::int64_t>(16LL * (kib << 10), INT32_MAX))};
    // The windows are fixed when a relaying process starts, so each size gets a fresh pair,
    // stopped at the end of the pass.
    auto ours = bench.sessions("ours", ServiceWorld::kExits[1], hops.our_username,
                               hops.our_password, windows);
    auto theirs = bench.sessions("nghttpx", ServiceWorld::kNghttpxExit, hops.nghttpx_username,
                                 hops.nghttpx_password, windows);
    if (!ours || !theirs) return 2;
    // Pointers into the optionals, so that the samples land in the paths printed below.
    for (auto* path : {&*ours, &*theirs}) {
      for (int round = 0; round < rounds; ++round) {
        if (!bench.download(*path, mib)) return 2;
      }
      bench.slow_readers(*path, std::chrono::seconds(30));
      // The last column is the growth shared out over the 48 readers: 4800 KiB would show as 100.
      std::printf("%-8s %-12d %-11d %9.1f %10.2f %12ld %12ld\n", path->name.c_str(), kib,
                  windows.connection >> 10, median(path->throughput), median(path->cpu_per_gib),
                  path->slow_kib, path->slow_kib / 48);
      std::fflush(stdout);
    }
    bench.stop_sessions();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything else, because Bench starts this same program as its relaying process,
  // which must not build a world of its own. Ten arguments are the program, the flag and eight
  // values.
  if (argc == 10 && std::string(argv[1]) == "--sessions") return run_sessions(argv + 2);
  const bool windows = argc > 1 && std::string(argv[1]) == "--windows";
  // Shifts past the flag so that both modes read the same positions: after "--windows 512",
  // args[1] is "512" and count is 2. The number of GETs keeps its place there although
  // compare_windows does not use it.
  char** args = windows ? argv + 1 : argv;
  const int count = windows ? argc - 1 : argc;
  const long mib = count > 1 ? std::stol(args[1]) : 256;
  const int gets = count > 2 ? std::stoi(args[2]) : 200;
  const int rounds = count > 3 ? std::stoi(args[3]) : 3;

  if (auto reason = world::unavailable()) {
    std::fprintf(stderr, "not possible here: %s\n", reason->c_str());
    return 77;
  }
  auto world = ServiceWorld::create({.nghttpx_exit = true});
  if (!world) {
    std::fprintf(stderr, "world: %s\n", world.error().c_str());
    return 2;
  }
  // Bench keeps only the character pointer, so this string must be declared before it and outlive
  // it.
  const auto self = std::filesystem::canonical("/proc/self/exe").string();
  Bench bench(**world, self.c_str());
  std::ifstream load("/proc/loadavg");
  std::string load_average;
  std::getline(load, load_average);
  std::printf("load average at the start: %s\n", load_average.c_str());
  // Held until the end, so that leftover sessions are stopped and the closing load average is
  // printed for failed runs too.
  const int status = windows ? compare_windows(**world, bench, mib, rounds)
                             : compare_paths(**world, bench, mib, gets, rounds);
  bench.stop_sessions();
  std::ifstream load_after("/proc/loadavg");
  std::getline(load_after, load_average);
  std::printf("load average at the end: %s\n", load_average.c_str());
  return status;
}
