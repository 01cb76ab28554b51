// The tunnel extension: a root service that runs the system VPN service and makes a packet
// tunnel provider for every start of the tunnel. It runs until SIGTERM or SIGINT; stopped
// while the tunnel runs with the kill switch on, it leaves the system blocked and resumes the
// tunnel at its next start.
//
//   tunnel-extension [--socket PATH] [--state-dir DIR] [--allowed-uid UID]
//                    [--allowed-gid GID] [--allowed-executable PATH]
//                    [--log-level error|warn|info|debug|trace]
//   tunnel-extension --clear [--socket PATH] [--state-dir DIR]
//
// --clear does not start the service: it removes a block the last run left held and restores
// the system from the state records (for the package's removal and for an administrator),
// then exits 0, or 1 with what failed.
//
// Under the state folder: the service's own files, the System keychain ("keychain") and
// the app groups' containers ("app-groups").

#include <fmt/core.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "qv/base/clock.hpp"
#include "qv/base/log.hpp"
#include "qv/base/stop_signals.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/service.hpp"
#include "qv/tunnel_extension/packet_tunnel_provider.hpp"
#include "qv/tunnel_extension/relay_queue.hpp"
#include "qv/tunnel_extension/transparent_proxy_provider.hpp"

namespace {

using qv::netext::ServiceOptions;

// Runs before every other initialiser, the Go run time of the WireGuard bridge included: it
// starts its threads before main, they inherit this mask and keep it, and so none of them
// takes the default action of a stop signal. Only the signal thread of main takes them.
__attribute__((constructor(101))) void block_stop_signals() {
  const sigset_t signals = qv::base::stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// An orderly stop that has not ended within this bound, or a second signal, ends the process
// at once; the service's state record restores the system at its next start.
constexpr std::chrono::seconds kStopBound{30};

std::optional<unsigned> parse_id(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<qv::base::log::Level> parse_level(std::string_view text) {
  using qv::base::log::Level;
  for (const auto level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    if (qv::base::log::level_name(level) == text) return level;
  }
  return std::nullopt;
}

// Nothing (after printing why) when an argument is not understood.
std::optional<ServiceOptions> parse_arguments(int argc, char** argv,
                                              qv::base::log::Level& log_level, bool& clear) {
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--clear") {
      clear = true;
      continue;
    }
    static constexpr std::string_view kFlags[] = {
        "--socket",      "--state-dir",          "--allowed-uid",
        "--allowed-gid", "--allowed-executable", "--log-level"};
    if (std::find(std::begin(kFlags), std::end(kFlags), flag) == std::end(kFlags)) {
      fmt::print(stderr, "tunnel-extension: unknown option {}\n", flag);
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "tunnel-extension: {} needs a value\n", flag);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (flag == "--socket") {
      options.socket_path = value;
    } else if (flag == "--state-dir") {
      options.state_dir = value;
    } else if (flag == "--allowed-executable") {
      options.allowed_executable = value;
    } else if (flag == "--log-level") {
      const auto level = parse_level(value);
      if (!level) {
        fmt::print(stderr, "tunnel-extension: {} is not a log level\n", value);
        return std::nullopt;
      }
      log_level = *level;
    } else {
      const auto id = parse_id(value);
      if (!id) {
        fmt::print(stderr, "tunnel-extension: {} is not a number: {}\n", flag, value);
        return std::nullopt;
      }
      if (flag == "--allowed-uid") {
        options.allowed_uid = *id;
      } else {
        options.allowed_gid = *id;
      }
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread that allocates under contention an arena of its own and keeps it;
  // the threads of every connect (core pools, the bridge) left one more arena behind each time,
  // about 1.3 MB apiece. One arena keeps the service's memory flat across connects and about
  // 0.8 MB lower connected than two; the data paths allocate nothing per packet, so nothing
  // contends for it.
  mallopt(M_ARENA_MAX, 1);
  // Debug and trace events stay out of the service's log unless asked for.
  auto log_level = qv::base::log::Level::info;
  bool clear = false;
  auto options = parse_arguments(argc, argv, log_level, clear);
  if (!options) return 2;

  const qv::base::log::Sink log_sink{
      .write = {}, .accepts = [log_level](qv::base::log::Level level, std::string_view) {
        return level <= log_level;
      }};
  qv::base::log::set_sink(log_sink);

  if (clear) {
    auto cleared = qv::netext::SystemVpnService::clear(*options);
    if (!cleared) {
      fmt::print(stderr, "tunnel-extension: clearing: {}\n", cleared.error());
      return 1;
    }
    return 0;
  }

  using namespace qv::tunnel_extension;
  ProviderHostOptions host_options;
  host_options.host_log = log_sink;
  host_options.app_groups_root = options->state_dir / "app-groups";
  host_options.keychain_folder = options->state_dir / "keychain";
  options->private_folders = {host_options.keychain_folder};
  host_options.core = real_core_functions();
  host_options.path_monitor =
      [ignored = options->network.interface_name](qv::netext::PathMonitor::Handler handler) {
        return qv::netext::PathMonitor::start(std::move(handler), ignored);
      };
  // The packet tunnel and the split proxy meet in the link.
  auto split_link = host_options.split_link;
  // The core keeps the host as its callbacks' context for the rest of the process.
  static auto host = std::make_shared<ProviderHost>(std::move(host_options));
  options->provider = ProviderHost::factory(host);
  // Relays may still run as the process ends: the queue and the clock live as long.
  static RelayQueue relay_queue;
  static qv::base::SteadyClock relay_clock;
  options->split_proxy = TransparentProxyProvider::factory(
      SplitProxyOptions{split_link, relay_queue.executor(), &relay_clock});

  auto service = qv::netext::SystemVpnService::start(std::move(*options));
  if (!service) {
    fmt::print(stderr, "tunnel-extension: {}\n", service.error());
    return 1;
  }

  std::atomic<bool> finished = false;
  std::thread signal_thread([&] {
    qv::base::take_stop_signals([&] { (*service)->stop(); }, finished, kStopBound,
                                "tunnel-extension");
  });
  (*service)->wait();
  // The orderly stop: the tunnel ends and its peer is released; the system is restored, or,
  // with the kill switch on, left blocked until the next start resumes the tunnel.
  service->reset();
  finished = true;
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  // The core and its threads live until the process ends.
  std::_Exit(0);
}
