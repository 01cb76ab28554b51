// The tunnel extension: a root service that runs the system VPN service and makes a packet
// tunnel provider for every start of the tunnel. It runs until SIGTERM or SIGINT.
//
//   tunnel-extension [--socket PATH] [--state-dir DIR] [--allowed-uid UID]
//                    [--allowed-gid GID] [--allowed-executable PATH]
//                    [--log-level error|warn|info|debug|trace]
//
// Under the state folder: the service's own files, the System keychain ("keychain") and
// the app groups' containers ("app-groups").

#include <fmt/core.h>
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

#include "qv/base/log.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/service.hpp"
#include "qv/tunnel_extension/packet_tunnel_provider.hpp"

namespace {

using qv::netext::ServiceOptions;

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
                                              qv::base::log::Level& log_level) {
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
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
  // Debug and trace events stay out of the service's log unless asked for.
  auto log_level = qv::base::log::Level::info;
  auto options = parse_arguments(argc, argv, log_level);
  if (!options) return 2;

  // Every thread started from here on inherits the blocked set; only the signal thread
  // takes these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const qv::base::log::Sink log_sink{
      .write = {}, .accepts = [log_level](qv::base::log::Level level, std::string_view) {
        return level <= log_level;
      }};
  qv::base::log::set_sink(log_sink);

  using namespace qv::tunnel_extension;
  ProviderHostOptions host_options;
  host_options.host_log = log_sink;
  host_options.app_groups_root = options->state_dir / "app-groups";
  host_options.keychain_folder = options->state_dir / "keychain";
  host_options.core = real_core_functions();
  host_options.path_monitor =
      [ignored = options->network.interface_name](qv::netext::PathMonitor::Handler handler) {
        return qv::netext::PathMonitor::start(std::move(handler), ignored);
      };
  // The core keeps the host as its callbacks' context for the rest of the process.
  static auto host = std::make_shared<ProviderHost>(std::move(host_options));
  options->provider = ProviderHost::factory(host);

  auto service = qv::netext::SystemVpnService::start(std::move(*options));
  if (!service) {
    fmt::print(stderr, "tunnel-extension: {}\n", service.error());
    return 1;
  }

  std::atomic<bool> finished = false;
  std::thread signal_thread([&] {
    int received = 0;
    sigwait(&signals, &received);
    if (!finished) (*service)->stop();
  });
  (*service)->wait();
  finished = true;
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  service->reset();
  // The core and its threads live until the process ends.
  std::_Exit(0);
}
