// The browser-proxy daemon: a root service that plays the system for the browser proxy's
// provider. It serves the proxy's socket (the sync and the system proxy service's calls),
// follows the network path and runs the provider while its configuration asks for it, until
// SIGTERM or SIGINT stop the proxy and end the process. Options: daemon_options.hpp.

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <charconv>
#include <memory>
#include <thread>

#include "browser_protection_provider.hpp"
#include "daemon_options.hpp"
#include "engine_controller.hpp"
#include "provider_host.hpp"
#include "qv/base/boot_clock.hpp"
#include "qv/base/log.hpp"
#include "qv/base/stop_signals.hpp"
#include "qv/brand/brand.hpp"
#include "qv/browser_core/provider_sync.hpp"
#include "qv/netext/browser_interception.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/proxy_service.hpp"

namespace {

using namespace qv;

constexpr std::string_view kLog = "qv_browser_daemon";
static_assert(netext::proxy_call::kSync == browser_core::kSyncCall);

// An orderly stop that has not ended within this bound (the proxy's own stop is bounded at
// 30 s), or a second signal, ends the process at once.
constexpr std::chrono::seconds kStopBound{40};

Result<gid_t, std::string> group_id(const std::string& group) {
  gid_t number = 0;
  const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), number);
  if (error == std::errc{} && end == group.data() + group.size()) return number;
  auto found = browser_core::product_group_id(group);
  if (!found) return unexpected(found.error().message());
  return *found;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t signals = base::stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto options = browser_daemon::parse_daemon_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "browser-proxy: {}\n", options.error());
    return 2;
  }
  const auto log_level = options->log_level;
  base::log::set_sink(
      {.write = {}, .accepts = [log_level](base::log::Level level, std::string_view) {
         return level <= log_level;
       }});

  const auto gid = group_id(options->allowed_group);
  if (!gid) {
    fmt::print(stderr, "browser-proxy: {}\n", gid.error());
    return 1;
  }
  std::optional<gid_t> browser_gid;
  if (options->browser_group) {
    auto browser_group = group_id(*options->browser_group);
    if (!browser_group) {
      fmt::print(stderr, "browser-proxy: {}\n", browser_group.error());
      return 1;
    }
    browser_gid = *browser_group;
    for (const auto& browser : options->browsers) {
      if (auto refused = browser_daemon::browser_executable_refused(browser.path)) {
        fmt::print(stderr, "browser-proxy: {}\n", *refused);
        return 1;
      }
    }
  }
  // Without its group folder the proxy runs without a controller and answers empty syncs.
  std::optional<browser_core::SharedStore> store;
  const browser_core::GroupFolder folder{.root = options->group_folder, .gid = *gid};
  if (auto prepared = browser_core::prepare_group_folder(folder); prepared) {
    store.emplace(folder.state());
  } else {
    base::log::error(kLog, "{}", prepared.error().message());
  }
  auto host = std::make_shared<browser_daemon::ProviderHost>(store);

  auto monitor =
      netext::PathMonitor::start([host](const netext::Path& path) { host->pathChanged(path); },
                                 std::string(), netext::FirstInterface::followed);
  if (!monitor) base::log::error(kLog, "the network path is not followed: {}", monitor.error());

  // Who may call: root and the group's members running one of the product's executables,
  // as long as this program itself is installed; otherwise nobody.
  std::optional<browser_core::Requirement> callers;
  if (browser_core::ownTeamIdentifier()) {
    callers = browser_core::teamRequirement(
        browser_core::Team{.group = *gid, .programs = options->product_executables});
  } else {
    base::log::error(kLog,
                     "this program is not installed (root's, writable by root alone): "
                     "every caller is refused");
  }

  // The clocks, the controllers' strands and timers, and the service's and exits' blocking
  // transfers outlive the service and so every controller (the clocks outlive the threads).
  base::BootClock boot_clock;
  base::SystemWallClock wall_clock;
  asio::thread_pool controller_threads(2);
  asio::thread_pool transfer_threads(4);
  // The browser's redirected connections and the direct connections of declined ones.
  asio::thread_pool browser_threads(2);
  std::optional<browser_daemon::BrowserSetup> browser;
  if (browser_gid) {
    browser = browser_daemon::BrowserSetup{
        .executor = browser_threads.get_executor(),
        .options = {.group = *browser_gid,
                    .executables =
                        std::make_shared<const netext::BrowserExecutables>(options->browsers)},
        .make = netext::make_browser_interception,
    };
  }
  // The syncs, which read and write the group's files, off the socket's thread.
  asio::thread_pool sync_threads(1);
  browser_daemon::ControllerMaker make_controller;
  if (store) {
    make_controller = browser_daemon::engine_controller_maker({
        .executor = controller_threads.get_executor(),
        .transfers = &transfer_threads,
        .store = *store,
        .group = folder,
        .identity_folder = options->identity_folder,
        .version = std::string(brand::kVersion),
        .clock = &boot_clock,
        .wall = &wall_clock,
    });
  }
  netext::ProxyServiceOptions service_options{
      .socket_path = options->socket,
      .identity_dir = options->identity_folder,
      .callers = std::move(callers),
      .version = std::string(brand::kVersion),
      .sync =
          [host, syncs = sync_threads.get_executor()](std::string body,
                                                      xpc::Listener::Reply reply) {
            asio::post(syncs, [host, body = std::move(body), reply = std::move(reply)]() mutable {
              browser_core::ProviderListener::serve(
                  std::move(body), std::move(reply),
                  [host](browser_core::ProviderSyncRequest request,
                         std::function<void(browser_core::ProviderSnapshot)> done) {
                    host->sync(std::move(request), std::move(done));
                  });
            });
          },
      .provider =
          [host, make_controller, browser] {
            return std::make_shared<browser_daemon::BrowserProtectionProvider>(
                host, make_controller, browser);
          },
  };
  auto service = netext::SystemProxyService::start(std::move(service_options));
  if (!service) {
    fmt::print(stderr, "browser-proxy: {}\n", service.error());
    return 1;
  }

  std::atomic<bool> finished = false;
  std::thread signal_thread([&] {
    base::take_stop_signals(
        [&] {
          base::log::info(kLog, "stopping on a stop signal");
          (*service)->stop();
        },
        finished, kStopBound, "browser-proxy");
  });
  (*service)->wait();
  service->reset();
  if (monitor) (*monitor)->cancel();
  finished = true;
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  base::log::info(kLog, "stopped");
  return 0;
}
