/*
 * Runs the tunnel extension for the benchmarks and measures its connects, transfers and memory. A
 * caller starts the extension, saves a configuration and calls connect, which polls the core until
 * it is connected; meanwhile LogFollower stamps log lines on its own thread, and split_connect
 * places them between the two connect times. The stored lines are the state shared between
 * threads, guarded by a mutex and emptied by take. Most failures come back as results, while fail
 * and stop_if_interrupted end the process.
 */
#include "product_bench.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "qv/netext/configuration.hpp"
#include "qv/world/unique_fd.hpp"
#include "qv/world/world.hpp"

namespace qv::bench {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::literals::operator""_json_pointer;
using netext::VpnServiceClient;
using netext::VpnStatus;

std::optional<IperfRun> read_report(const std::string& report) {
  const auto parsed = json::parse(report, nullptr, false);
  if (parsed.is_discarded() || parsed.contains("error")) return std::nullopt;
  // The default of -1 tells a missing figure from a true zero: a transfer of 0 bytes is still a
  // report, one without sum_received is not.
  const auto rate = parsed.value("/end/sum_received/bits_per_second"_json_pointer, -1.0);
  const auto bytes = parsed.value("/end/sum_received/bytes"_json_pointer, -1.0);
  if (rate < 0 || bytes < 0) return std::nullopt;
  return IperfRun{rate, static_cast<std::uint64_t>(bytes)};
}

}  // namespace

Result<IperfRun> iperf(const world::Namespace& client, std::string_view server, std::uint16_t port,
                       int seconds, bool download) {
  // A connection that is never answered fails the attempt after 5 s, not after the kernel's
  // two minutes of SYN retries.
  std::vector<std::string> command = {"iperf3",
                                      "-J",
                                      "-c",
                                      std::string(server),
                                      "-p",
                                      std::to_string(port),
                                      "-t",
                                      std::to_string(seconds),
                                      "--connect-timeout",
                                      "5000"};
  if (download) command.emplace_back("-R");
  for (int attempt = 0;; ++attempt) {
    // Checked on every attempt because the stop signals may be blocked, in which case a long
    // series of retries would otherwise ignore them.
    stop_if_interrupted();
    auto output = client.run(command);
    if (!output) return qv::unexpected(std::move(output.error()));
    if (const auto run = read_report(output->text); output->status == 0 && run) return *run;
    // Attempts count from 0, so the 51st failure is the last and its output becomes the error. A
    // command that cannot be run at all returns at once, without retries.
    if (attempt == 50) return qv::unexpected(fmt::format("iperf3 failed: {}", output->text));
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

constexpr std::string_view kExtensionProgram = QV_TUNNEL_EXTENSION_PROGRAM;
constexpr std::string_view kLocation = "local";
constexpr std::string_view kGetState = R"({"id":1,"request":{"type":"get_state"}})";
constexpr auto kPollInterval = 10ms;
constexpr auto kFollowInterval = 2ms;
constexpr auto kExtensionStartBudget = 10s;
constexpr auto kConnectBudget = 30s;
constexpr auto kStopBudget = 15s;

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// The type of the core's state ("connecting", "connected", ...) from its answer to get_state.
// The reply carries the answer among the core's events, one JSON object a line.
Result<std::string> core_state(VpnServiceClient& client) {
  auto reply = client.send_message(
      std::span(reinterpret_cast<const std::uint8_t*>(kGetState.data()), kGetState.size()));
  if (!reply) return qv::unexpected(std::move(reply.error()));
  // Two failures are kept apart: the request itself failed, or it went through and brought no
  // reply.
  if (!*reply) return qv::unexpected(std::string("no reply"));
  std::istringstream lines(std::string((*reply)->begin(), (*reply)->end()));
  for (std::string line; std::getline(lines, line);) {
    const auto message = json::parse(line, nullptr, false);
    // The id must equal the one in kGetState. Events and lines that are not JSON objects are
    // passed over, and a matching answer without a state type gives "?".
    if (message.is_object() && message.value("type", "") == "response" &&
        message.value("id", 0) == 1) {
      return message.value("/response/state/type"_json_pointer, std::string("?"));
    }
  }
  return qv::unexpected(
      fmt::format("no answer to get_state in a reply of {} bytes", (*reply)->size()));
}

std::string status_text(VpnServiceClient& client) {
  const auto report = client.status();
  if (!report) return report.error();
  std::string text(netext::status_name(report->status));
  if (report->last_error) text += fmt::format(" (last error: {})", report->last_error->message);
  return text;
}

// A status call that fails counts as not there yet, so a passing error does not end the wait
// before the budget is spent.
bool wait_for_status(VpnServiceClient& client, VpnStatus wanted, Clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  while (Clock::now() < deadline) {
    const auto report = client.status();
    if (report && report->status == wanted) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// The UAPI answer of a wireguard-go interface to "get=1".
Result<std::string> uapi_get(const std::string& interface) {
  const auto path = fmt::format("/var/run/wireguard/{}.sock", interface);
  world::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return qv::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Refusing a path of exactly the array's size keeps one byte of the zeroed address as the
  // terminating null.
  if (path.size() >= sizeof(address.sun_path)) return qv::unexpected("UAPI path too long: " + path);
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return qv::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  // The blank line ends the request; the loop below looks for the same mark at the end of the
  // answer.
  constexpr std::string_view kGet = "get=1\n\n";
  if (::write(socket.get(), kGet.data(), kGet.size()) != static_cast<ssize_t>(kGet.size())) {
    return qv::unexpected(fmt::format("{}: write: {}", path, std::strerror(errno)));
  }
  std::string answer;
  char buffer[4096];
  while (answer.find("\n\n") == std::string::npos) {
    const auto got = ::read(socket.get(), buffer, sizeof(buffer));
    // A closed connection or a read error ends the loop, and whatever has arrived is returned as
    // the answer.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

double since(Clock::time_point start, Clock::time_point then) {
  return milliseconds(then - start);
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  // The mask belongs to the calling thread and is inherited by threads it creates later, so this
  // has to run before any are started. A signal then stays pending until stop_if_interrupted looks
  // for it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void stop_if_interrupted() {
  sigset_t pending;
  sigpending(&pending);
  // Looking for pending signals, rather than handling them, makes the exit happen at chosen
  // points, where std::exit can run the destructors of statics such as an ExtensionStopper.
  if (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1) {
    fmt::print(stderr, "interrupted; cleaning up\n");
    std::exit(130);
  }
}

void fail(std::string_view step, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", step, why);
  std::exit(2);
}

bool runnable_here(std::string_view program) {
  if (geteuid() != 0) {
    fmt::print(stderr,
               "{}: run it as root: it makes network namespaces, WireGuard interfaces and a TUN "
               "device\n",
               program);
    return false;
  }
  if (const auto reason = world::unavailable()) {
    fmt::print(stderr, "not possible here: {}\n", *reason);
    return false;
  }
  return true;
}

// Takes a copy because it sorts. For an even count it gives the upper of the two middle values, so
// {1, 2, 3, 4} yields 3. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string random_token() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string token = "bench-";
  // Sixteen random bytes become 32 hex digits, 38 characters with the prefix.
  for (int i = 0; i < 16; ++i) token += fmt::format("{:02x}", random.get() & 0xff);
  return token;
}

// The thread starts during construction and uses the other members at once, so thread_ has to be
// declared after them in the class.
LogFollower::LogFollower(std::filesystem::path path)
    : path_(std::move(path)), thread_([this](std::stop_token stop) { follow(stop); }) {}

LogFollower::~LogFollower() {
  // The thread must have ended before the path, mutex and lines it uses are destroyed.
  thread_.request_stop();
  thread_.join();
}

std::vector<LogFollower::Line> LogFollower::take() {
  std::lock_guard guard(mutex_);
  // Leaves the store empty, so each call returns just the lines that arrived since the one before.
  return std::exchange(lines_, {});
}

void LogFollower::follow(std::stop_token stop) {
  std::ifstream file;
  std::string partial;
  char buffer[8192];
  while (!stop.stop_requested()) {
    // The log may not exist yet when following starts, so opening is tried again each round.
    if (!file.is_open()) file.open(path_, std::ios::binary);
    if (file.is_open()) {
      // Clears a state left by reaching the end of the file, which would otherwise stop later
      // reads from seeing what was appended.
      file.clear();
      std::streamsize got = 0;
      while ((got = file.readsome(buffer, sizeof(buffer))) > 0) {
        partial.append(buffer, static_cast<std::size_t>(got));
      }
      // Lines found in one round share this time, taken after reading. A line is therefore stamped
      // slightly late, by about the 2 ms interval, and never early.
      const auto seen = Clock::now();
      std::size_t start = 0;
      std::lock_guard guard(mutex_);
      for (auto end = partial.find('\n'); end != std::string::npos;
           end = partial.find('\n', start)) {
        lines_.push_back({seen, partial.substr(start, end - start)});
        start = end + 1;
      }
      // Keeps an unfinished last line for the next round: after "ab\ncd" the line "ab" is stored
      // and "cd" waits for its newline.
      partial.erase(0, start);
    }
    std::this_thread::sleep_for(kFollowInterval);
  }
}

Result<Extension> start_extension(const world::ServiceWorld& world,
                                  std::vector<std::string> extra_arguments) {
  const auto socket = world.world().directory() / "vpn-service.sock";
  std::vector<std::string> argv = {std::string(kExtensionProgram), "--socket", socket.string(),
                                   "--state-dir",
                                   (world.world().directory() / "extension").string()};
  argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
  auto process = world.machine().spawn(argv);
  if (!process) return qv::unexpected(std::move(process.error()));
  const auto deadline = Clock::now() + kExtensionStartBudget;
  // The appearance of the socket file is taken as the sign that the extension is up. If it exits
  // first or takes over 10 s, its log becomes the error.
  while (!std::filesystem::exists(socket)) {
    if (!(*process)->running() || Clock::now() > deadline) {
      return qv::unexpected(fmt::format("no socket: {}", (*process)->log()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Extension{*process, socket};
}

Result<Resident> resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  Resident resident;
  // Matches the key at the start of the line, then reads the number after the padding and stops at
  // the unit: "VmRSS:    5120 kB" gives 5120. Lines with another key leave the value alone.
  const auto read = [](const std::string& line, std::string_view key, std::uint64_t& value) {
    if (line.starts_with(key)) value = std::strtoull(line.c_str() + key.size(), nullptr, 10);
  };
  for (std::string line; std::getline(status, line);) {
    read(line, "VmRSS:", resident.total);
    read(line, "RssAnon:", resident.anonymous);
    read(line, "RssFile:", resident.files);
  }
  // A process that has gone leaves the total unset, which is reported as a failure. The rollup
  // below has no such check, so if it cannot be read, clean and dirty stay 0 and so does unshared.
  if (resident.total == 0) return qv::unexpected(fmt::format("no VmRSS for process {}", pid));
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  std::uint64_t clean = 0, dirty = 0;
  for (std::string line; std::getline(rollup, line);) {
    read(line, "Pss:", resident.proportional);
    read(line, "Private_Clean:", clean);
    read(line, "Private_Dirty:", dirty);
  }
  resident.unshared = clean + dirty;
  return resident;
}

Result<PrivateMemory> private_memory_kib(pid_t pid) {
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return qv::unexpected(fmt::format("no smaps for process {}", pid));
  constexpr std::uint64_t kGoArenas = 0xc000000000, kGoArenasEnd = 0xc100000000;
  constexpr std::uint64_t kArenaAlign = 64ull << 20, kStackSize = 8ull << 20;
  PrivateMemory memory;
  // The bucket that the current mapping's size goes to, or null while the mapping is not counted.
  // It is set by a mapping's header line and used by the attribute lines after it.
  std::uint64_t* bucket = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    char device[16] = {};
    unsigned long long inode = 0;
    int path_at = 0;
    // Only header lines, with range, permissions, offset, device and inode, fill six fields;
    // attribute lines such as "Rss:" fail earlier. %n is not counted as a field and records where
    // the path starts.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset,
                    device, &inode, &path_at) >= 6) {
      const std::string path = path_at > 0 ? line.substr(static_cast<std::size_t>(path_at)) : "";
      if (inode != 0 || (!path.empty() && path != "[heap]" && path != "[stack]")) {
        bucket = nullptr;  // a file's pages, or [vdso] and the like
      } else if (path == "[heap]") {
        bucket = &memory.main_arena;
      } else if (start >= kGoArenas && start < kGoArenasEnd) {
        // The order of these tests matters, as a mapping can meet several. The address range is
        // tested first, so an 8 MiB mapping inside it counts here and not as a stack.
        bucket = &memory.go_heap;
      } else if (end - start == kStackSize || path == "[stack]") {
        // Stacks are recognised by their exact size of 8 MiB, so threads created with another
        // stack size fall into a later bucket.
        bucket = &memory.thread_stacks;
      } else if (start % kArenaAlign == 0) {
        // glibc aligns the heaps of its additional arenas to 64 MiB. A mapping that starts at
        // 0x7f0000000000 lands here, one at 0x7f0000021000 in the bucket below.
        bucket = &memory.other_arenas;
      } else {
        bucket = &memory.other;
      }
      continue;
    }
    if (bucket != nullptr && line.starts_with("Rss:")) {
      *bucket += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) memory.threads = std::atoi(line.c_str() + 8);
  }
  return memory;
}

Result<void> save_configuration(VpnServiceClient& client, const std::string& settings) {
  netext::TunnelConfiguration configuration;
  configuration.description = "Quorvel VPN benchmark";
  configuration.enabled = true;
  configuration.provider_configuration["settings"] = settings;
  return client.save_configuration(configuration);
}

Result<ConnectTimes> connect(VpnServiceClient& client, const std::string& token) {
  const json options = {{"connect", {{"location", kLocation}, {"token", token}}}};
  // Taken before the start request, so the time the service needs to accept it is part of the
  // connect time.
  const auto requested = Clock::now();
  if (auto started = client.start(options); !started) {
    return qv::unexpected(std::move(started.error()));
  }
  std::string last = "no answer yet";
  while (Clock::now() - requested < kConnectBudget) {
    stop_if_interrupted();
    auto state = core_state(client);
    if (state && *state == "connected") return ConnectTimes{requested, Clock::now()};
    // Errors do not end the loop, since the core may not answer yet. The latest state or error is
    // kept to explain a timeout.
    last = state ? *state : state.error();
    std::this_thread::sleep_for(kPollInterval);
  }
  return qv::unexpected(fmt::format("not connected within {} s; core: {}; tunnel: {}",
                                    kConnectBudget.count(), last, status_text(client)));
}

Result<void> disconnect(VpnServiceClient& client) {
  if (auto stopped = client.stop(); !stopped) return stopped;
  // An accepted stop is not yet a finished one; waiting for Disconnected lets the next connect
  // begin from a stopped tunnel.
  if (!wait_for_status(client, VpnStatus::Disconnected, kStopBudget)) {
    return qv::unexpected(
        fmt::format("still {} after {} s", status_text(client), kStopBudget.count()));
  }
  return {};
}

ExtensionStopper::~ExtensionStopper() {
  // Waits for the tunnel to go down only if the stop was accepted. The process is stopped in
  // either case, after the tunnel, so that the extension can take it down itself first.
  if (client_.stop()) wait_for_status(client_, VpnStatus::Disconnected, kStopBudget);
  process_.stop(5s);
}

Result<std::optional<Clock::time_point>> server_handshake(const world::ServiceWorld& world) {
  auto answer = uapi_get(world.wireguard_interface());
  if (!answer) return qv::unexpected(std::move(answer.error()));
  // Each peer gives last_handshake_time_sec, then last_handshake_time_nsec (wall clock).
  std::optional<std::chrono::nanoseconds> latest;
  // Carries the seconds over to the nanoseconds line that follows. A peer without a handshake
  // reports 0 and is skipped, so with no handshake at all the result is an empty optional, not an
  // error.
  std::chrono::seconds seconds{0};
  std::istringstream lines(*answer);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("last_handshake_time_sec=")) {
      seconds = std::chrono::seconds(std::strtoll(line.c_str() + 24, nullptr, 10));
    } else if (line.starts_with("last_handshake_time_nsec=") && seconds.count() > 0) {
      const std::chrono::nanoseconds at =
          seconds + std::chrono::nanoseconds(std::strtoll(line.c_str() + 25, nullptr, 10));
      // With several peers the most recent handshake wins.
      latest = std::max(latest.value_or(at), at);
    }
  }
  if (!latest) return std::optional<Clock::time_point>();
  // The server reports wall-clock time while the connect times are steady, so the handshake's age
  // is the bridge: one 250 ms old becomes the steady time 250 ms before now. This holds as long as
  // the wall clock is not set in between.
  const auto age = std::chrono::system_clock::now().time_since_epoch() - *latest;
  return std::optional(Clock::now() - std::chrono::duration_cast<Clock::duration>(age));
}

ConnectSplit split_connect(const ConnectTimes& times, const std::vector<LogFollower::Line>& log,
                           std::optional<Clock::time_point> server_handshake) {
  ConnectSplit split;
  const auto first = [&](double& step, std::string_view a, std::string_view b = {}) {
    for (const auto& line : log) {
      // A negative step means not seen yet. The first matching line sets it and later ones are
      // ignored, as are lines from before the request. A line seen 42 ms after the request gives
      // 42.
      if (line.seen < times.requested || step >= 0) continue;
      if (line.text.find(a) != std::string::npos &&
          (b.empty() || line.text.find(b) != std::string::npos)) {
        step = since(times.requested, line.seen);
      }
    }
  };
  first(split.offer_answered, "peer offered through API");
  // Both texts have to occur in the same line, whatever stands between them.
  first(split.settings_applying, "applying ", " settings");
  first(split.handshake_noticed, "handshake with ");
  first(split.core_connected, "state: ", R"("type":"connected")");
  // A handshake older than the request belongs to an earlier connection, so the step stays unset.
  if (server_handshake && *server_handshake >= times.requested) {
    split.handshake_done = since(times.requested, *server_handshake);
  }
  split.connected = since(times.requested, times.connected);
  return split;
}

std::string split_text(const ConnectSplit& split) {
  // Steps that were not seen print as "-", so they cannot be mistaken for 0 ms.
  const auto step = [](double ms) { return ms < 0 ? std::string("-") : fmt::format("{:.0f}", ms); };
  return fmt::format(
      "offer {:>5}  settings {:>5}  handshake {:>5} (server) {:>5} (noticed)  core {:>5}  "
      "connected {:>5} ms",
      step(split.offer_answered), step(split.settings_applying), step(split.handshake_done),
      step(split.handshake_noticed), step(split.core_connected), step(split.connected));
}

ConnectSplit median_split(const std::vector<ConnectSplit>& splits) {
  // Takes each step's median on its own, over the runs in which it was seen: -1, 40, 50 and 60
  // give 50. The steps of one result can thus come from different runs, and a step no run saw
  // stays -1, which split_text prints as "-".
  const auto of = [&](double ConnectSplit::*step) {
    std::vector<double> values;
    for (const auto& split : splits) {
      if (split.*step >= 0) values.push_back(split.*step);
    }
    return values.empty() ? -1.0 : median(std::move(values));
  };
  return {of(&ConnectSplit::offer_answered), of(&ConnectSplit::settings_applying),
          of(&ConnectSplit::handshake_done), of(&ConnectSplit::handshake_noticed),
          of(&ConnectSplit::core_connected), of(&ConnectSplit::connected)};
}

}  // namespace qv::bench
