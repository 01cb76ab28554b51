/*
 * Builds the control that acts on the real machine. The app's bundle gives the path of the proxy
 * program, and from that comes the requirement which both the configuration store and the sync
 * call place on their peer. make_machine_control then ties the extension manager, the
 * configurations, the group's state folder and the browser starter into one SafariSystem. The
 * threads and clocks these use sit in a shared Machine, kept alive by the system's extension
 * pointer.
 */
#include "qv/native_browser_protection/machine.hpp"

#include <fmt/format.h>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "browser.hpp"
#include "qv/desktop_native/bundle.hpp"
#include "qv/desktop_native/property_list.hpp"
#include "qv/brand/brand.hpp"
#include "qv/browser_core/signal.hpp"
#include "qv/native_browser_protection/sync.hpp"
#include "qv/sysext/systemd_manager.hpp"

namespace qv::native_browser_protection {
namespace {

// What a machine control keeps running: its threads, clocks and extension manager (which
// answers on the threads, so it goes first).
struct Machine {
  asio::thread_pool threads{2};
  base::SteadyClock clock;
  base::SystemWallClock wall;
  std::unique_ptr<sysext::SystemdExtensionManager> extensions;
};

// The executable lies two levels below the contents folder: from Contents/MacOS/app the two parent
// steps give Contents.
std::optional<std::filesystem::path> running_bundle_contents() {
  const auto& bundle = desktop_native::main_bundle();
  if (!bundle) return std::nullopt;
  return bundle->executable.parent_path().parent_path();
}

}  // namespace

std::filesystem::path proxy_bundle(const std::filesystem::path& app_contents) {
  return app_contents / "Library" / "SystemExtensions" /
         fmt::format("{}.systemextension", kProxyIdentifier) / "Contents";
}

std::filesystem::path proxy_program(const std::filesystem::path& app_contents) {
  return proxy_bundle(app_contents) / "MacOS" / "browser-proxy";
}

// An empty version string counts as none, so that callers fall back instead of comparing against
// an empty text.
std::optional<std::string> proxy_bundle_version(const std::filesystem::path& app_contents) {
  const auto info = desktop_native::read_plist(proxy_bundle(app_contents) / "Info.plist");
  if (!info) return std::nullopt;
  auto version = desktop_native::dictionary_string(info->root.get(), "CFBundleVersion");
  if (!version || version->empty()) return std::nullopt;
  return version;
}

std::shared_ptr<SafariControl> make_machine_control(SafariPlaces places) {
  // The machine lives as long as the control: the system's parts hold it.
  auto machine = std::make_shared<Machine>();
  // A given place wins over the running bundle. With neither, the program path below is empty and
  // the in-app version is none.
  const auto contents = places.bundle_contents ? places.bundle_contents : running_bundle_contents();
  const auto program = contents ? proxy_program(*contents) : std::filesystem::path();
  const auto trusted = browser_core::providerRequirement(program);
  // Reads the property list on each call, so the answer follows the bundle on disk. The path is
  // captured by value because the closure outlives this function.
  const auto in_app_version = [contents]() -> std::optional<std::string> {
    return contents ? proxy_bundle_version(*contents) : std::nullopt;
  };

  auto configurations = std::make_shared<DaemonConfigurations>(places.socket, trusted);
  sysext::SystemdOptions systemd{
      .bus_address = places.bus_address,
      .service_socket = {},
      .own_version = in_app_version().value_or(std::string(brand::kVersion)),
      .start_wait = std::chrono::seconds(10),
      .running_version = [configurations] { return configurations->running_version(); }};
  // The strand keeps the manager's handlers from running at the same time, although the pool has
  // two threads.
  machine->extensions = std::make_unique<sysext::SystemdExtensionManager>(
      asio::make_strand(machine->threads.get_executor()), std::move(systemd));

  // A group id given in the places comes before the product group's. Without either, there is no
  // state folder, so sync returns false.
  std::optional<browser_core::GroupFolder> group;
  if (places.group) {
    group = browser_core::GroupFolder{.root = places.group_folder, .gid = *places.group};
  } else if (auto gid = browser_core::product_group_id()) {
    group = browser_core::GroupFolder{.root = places.group_folder, .gid = *gid};
  }
  // Goes through state_folder each time, so the folder is prepared again before every use.
  const auto folder = [group]() -> std::optional<std::filesystem::path> {
    return group ? state_folder(*group) : std::nullopt;
  };
  const SyncOptions sync_options{.socket = places.socket, .proxy = trusted};

  // The extension pointer is an aliasing one: it points at the manager but owns the whole Machine.
  // The raw clock pointers and the executor below stay valid only because of that ownership.
  SafariSystem system{
      .extensions = std::shared_ptr<sysext::ExtensionManager>(machine, machine->extensions.get()),
      .configurations = configurations,
      .in_app_version = in_app_version,
      .state_folder = folder,
      .sync = [folder, sync_options] { return sync(folder(), sync_options); },
      .observe_runtime = [group](asio::any_io_executor executor,
                                 std::function<void()> handler) -> std::shared_ptr<void> {
        // Without a group there is no name to listen on, so the caller gets a non-null handle that
        // observes nothing.
        if (!group) return std::make_shared<int>(0);
        return std::make_shared<browser_core::SignalObserver>(browser_core::Signal::runtime,
                                                              group->notify(), std::move(executor),
                                                              std::move(handler));
      },
      .open_browser = start_default_browser,
      .clock = &machine->clock,
      .wall = &machine->wall,
      .executor = machine->threads.get_executor(),
  };
  return std::make_shared<SafariControl>(std::move(system));
}

}  // namespace qv::native_browser_protection
