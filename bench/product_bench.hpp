// What the end-to-end benchmarks share: the product's tunnel-extension in a ServiceWorld, driven
// through the system VPN service's client as the app drives it, and the split of a connect
// into its steps, read from the extension's log and the service's WireGuard server.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/netext/client.hpp"
#include "qv/netext/vpn_status.hpp"
#include "qv/world/service_world.hpp"

namespace qv::bench {

using Clock = std::chrono::steady_clock;
using world::Result;

// SIGINT and SIGTERM stay blocked (pending) for the whole run, so that every step can end the
// run through exit(), which stops the processes and removes the worlds. Call before any thread
// starts.
void block_stop_signals();
// Ends the run with status 130 when SIGINT or SIGTERM is pending.
void stop_if_interrupted();
// Prints the failed step and ends the run with status 2.
[[noreturn]] void fail(std::string_view step, std::string_view why);

template <class T>
T must(qv::Result<T, std::string> result, std::string_view step) {
  if (!result) fail(step, result.error());
  return std::move(*result);
}
inline void must(qv::Result<void, std::string> result, std::string_view step) {
  if (!result) fail(step, result.error());
}

// Whether a benchmark can run here; prints why not (exit with 77 then).
bool runnable_here(std::string_view program);

double median(std::vector<double> values);
double milliseconds(Clock::duration duration);

// A token for this run only, never printed.
std::string random_token();

// Lines of a log file as they appear, each with the time it was first seen (read every 2 ms).
class LogFollower {
 public:
  struct Line {
    Clock::time_point seen;
    std::string text;
  };

  explicit LogFollower(std::filesystem::path path);
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;
  ~LogFollower();

  // Takes the complete lines seen so far.
  std::vector<Line> take();

 private:
  void follow(std::stop_token stop);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<Line> lines_;
  std::jthread thread_;
};

// tunnel-extension in the world's machine, with its socket and state in the world's folder.
struct Extension {
  world::Process* process;
  std::filesystem::path socket;
};
Result<Extension> start_extension(const world::ServiceWorld& world,
                                  std::vector<std::string> extra_arguments = {});

// Resident memory of a process in KiB: all of it (VmRSS), its private memory (RssAnon) and the
// pages of files it maps, mostly shared library code (RssFile); then what the process costs the
// machine, from smaps_rollup: its proportional share of every page (Pss) and the pages no other
// process maps (Private_Clean + Private_Dirty).
struct Resident {
  std::uint64_t total = 0;
  std::uint64_t anonymous = 0;
  std::uint64_t files = 0;
  std::uint64_t proportional = 0;
  std::uint64_t unshared = 0;
};
Result<Resident> resident_kib(pid_t pid);

// The private resident memory of a process in KiB by where it lives, from /proc/<pid>/smaps:
// the Go heap (the Go run time's arenas from 0xc000000000 on, goroutine stacks included), the
// main malloc arena ([heap]), other malloc arenas (64 MiB aligned regions), thread stacks
// (8 MiB mappings), what else is anonymous, and the threads of the process.
struct PrivateMemory {
  std::uint64_t go_heap = 0;
  std::uint64_t main_arena = 0;
  std::uint64_t other_arenas = 0;
  std::uint64_t thread_stacks = 0;
  std::uint64_t other = 0;
  int threads = 0;
};
Result<PrivateMemory> private_memory_kib(pid_t pid);

// The iperf3 servers' port, and what one iperf3 client run reports at its end (the receiving
// side's figures).
inline constexpr std::uint16_t kIperfPort = 5201;
struct IperfRun {
  double bits_per_second;
  std::uint64_t bytes;
};
// One iperf3 run from `client` to the server at `server`, retried while the server is still
// starting.
Result<IperfRun> iperf(const world::Namespace& client, std::string_view server, std::uint16_t port,
                       int seconds, bool download = false);

// Saves an enabled configuration with these settings (JSON text), by default the kill switch
// off.
Result<void> save_configuration(netext::VpnServiceClient& client,
                                const std::string& settings = R"({"kill_switch":false})");

// Starts with "connect" to location "local" and waits for the core's state "connected" (asked
// every 10 ms); gives the time of the request and of the answer "connected".
struct ConnectTimes {
  Clock::time_point requested;
  Clock::time_point connected;
};
Result<ConnectTimes> connect(netext::VpnServiceClient& client, const std::string& token);
// Stops the tunnel and waits until it is down.
Result<void> disconnect(netext::VpnServiceClient& client);

// Stops the tunnel and the extension while the service still answers, so that the core
// releases its peer; the world then removes the rest.
class ExtensionStopper {
 public:
  ExtensionStopper(netext::VpnServiceClient& client, world::Process& process)
      : client_(client), process_(process) {}
  ExtensionStopper(const ExtensionStopper&) = delete;
  ExtensionStopper& operator=(const ExtensionStopper&) = delete;
  ~ExtensionStopper();

 private:
  netext::VpnServiceClient& client_;
  world::Process& process_;
};

// The latest handshake the service's WireGuard server recorded with any peer, on the steady
// clock; nothing before the first.
Result<std::optional<Clock::time_point>> server_handshake(const world::ServiceWorld& world);

// A connect taken apart, each step in ms from the request; a step missing from the log is
// negative.
struct ConnectSplit {
  double offer_answered = -1;     // "peer offered through API ..."
  double settings_applying = -1;  // "applying ... settings"
  double handshake_done = -1;     // the server's record
  double handshake_noticed = -1;  // "handshake with ... after ..."
  double core_connected = -1;     // the core's state log "connected"
  double connected = -1;          // get_state answered "connected"
};
ConnectSplit split_connect(const ConnectTimes& times, const std::vector<LogFollower::Line>& log,
                           std::optional<Clock::time_point> server_handshake);
std::string split_text(const ConnectSplit& split);
// The median of each step over several connects (steps missing from one left out).
ConnectSplit median_split(const std::vector<ConnectSplit>& splits);

}  // namespace qv::bench
