/*
 * Keeps what outlasts a single tunnel: the core, the token store, the path monitor and a weak link
 * to the current provider. The core gets a table of static callbacks with the host as their
 * context; those that concern a tunnel look up current() and give up when no provider is left.
 * processLock guards the shared fields, while startLock covers a whole start of the core.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/netext/tun.hpp"
#include "qv/tunnel_extension/packet_tunnel_provider.hpp"
#include "qv/tunnel_extension/path_json.hpp"
#include "qv/tunnel_extension/shared_log.hpp"

namespace qv::tunnel_extension {
namespace {

constexpr std::string_view kCoreLog = "core";

// Copies `text` into the core's buffer of `capacity` bytes, cut to fit, NUL-terminated.
void write_text(std::string_view text, char* buffer, std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  // Leaves one byte for the NUL: 20 characters into a capacity of 16 copy 15 and end at index 15.
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

ProviderHost::ProviderHost(ProviderHostOptions options)
    : options_(std::move(options)),
      token_(options_.keychain_folder),
      callbacks{.apply_settings = &apply_settings_callback,
                .stopped = &stopped_callback,
                .read_token = &read_token_callback,
                .event = &event_callback,
                .log = &log_callback,
                .tun_name = &tun_name_callback,
                .bind_to_device = &bind_to_device_callback} {}

ProviderHost::~ProviderHost() {
  cancel_path_monitor();
}

// Each provider made here shares the one host, and so the one core.
netext::ProviderFactory ProviderHost::factory(std::shared_ptr<ProviderHost> host) {
  return [host = std::move(host)](std::shared_ptr<netext::TunnelSystem> system) {
    return std::make_shared<PacketTunnelProvider>(host, std::move(system));
  };
}

std::optional<std::filesystem::path> ProviderHost::app_group_container() const {
  // The name must stay a single component below the root; a slash, or a name such as "..", would
  // lead elsewhere.
  if (options_.appGroup.empty() || options_.appGroup.find('/') != std::string::npos ||
      options_.appGroup.starts_with('.')) {
    return std::nullopt;
  }
  std::error_code error;
  std::filesystem::create_directories(options_.app_groups_root, error);
  const auto container = options_.app_groups_root / options_.appGroup;
  // mkdir is called directly to create the folder for its owner only. EEXIST is normal after the
  // first run, but a plain file gives it too, hence the directory check that follows.
  if (::mkdir(container.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!std::filesystem::is_directory(container, error)) return std::nullopt;
  return container;
}

// Can be called for every start: a running core returns true at once, and a failed one is tried
// again. startLock makes a second caller wait and then find coreRunning set, while processLock is
// free during the core's start so that callbacks can use it.
bool ProviderHost::startCore() {
  std::lock_guard start(startLock);
  {
    std::lock_guard guard(processLock);
    if (coreRunning) return true;
  }
  const auto container = app_group_container();
  if (!container) {
    base::log::error(kProviderLog, "no App Group container");
    return false;
  }
  const bool started = options_.core.start(container->c_str(), &callbacks, this);
  // The core's first start took the process-wide log sink; share it with the host's own.
  if (!std::exchange(core_asked, true) && options_.host_log) {
    // set_sink hands back the sink it replaces, so the host's is put in briefly just to get hold
    // of the core's. Done on the first attempt only, as a repeat would wrap the shared sink in
    // another.
    auto core_sink = base::log::set_sink(*options_.host_log);
    base::log::set_sink(shared_log_sink(std::move(core_sink), *options_.host_log));
  }
  {
    std::lock_guard guard(processLock);
    coreRunning = started;
  }
  if (!started) base::log::error(kProviderLog, "the core did not start");
  return started;
}

bool ProviderHost::core_running() {
  std::lock_guard guard(processLock);
  return coreRunning;
}

std::shared_ptr<PacketTunnelProvider> ProviderHost::current() {
  std::lock_guard guard(processLock);
  // The shared pointer keeps the provider alive for the length of a callback, even if the system
  // lets go of it meanwhile.
  return currentProvider.lock();
}

void ProviderHost::startPathMonitor() {
  if (!options_.path_monitor) return;
  const auto network_changed = options_.core.network_changed;
  // Held across the start of the monitor, so two callers cannot each create one.
  std::lock_guard guard(processLock);
  if (pathMonitor) return;
  // The handler runs on the monitor's own thread and takes no lock.
  auto started = options_.path_monitor(
      [network_changed](const netext::Path& path) { network_changed(path_json(path).c_str()); });
  if (!started) {
    base::log::error(kProviderLog, "the path monitor did not start: {}", started.error());
    return;
  }
  pathMonitor = std::move(*started);
}

void ProviderHost::cancel_path_monitor() {
  std::unique_ptr<netext::PathMonitor> monitor;
  {
    std::lock_guard guard(processLock);
    // Moved out under the lock and cancelled after it, so a slow cancel does not hold up the
    // callbacks. A second call finds null and does nothing.
    monitor = std::move(pathMonitor);
  }
  if (monitor) monitor->cancel();
}

std::int32_t ProviderHost::apply_settings_callback(void* context, const char* settings) {
  auto provider = static_cast<ProviderHost*>(context)->current();
  if (!provider) return -1;
  return provider->applySettings(settings ? settings : "");
}

void ProviderHost::stopped_callback(void* context, const char* reason) {
  auto provider = static_cast<ProviderHost*>(context)->current();
  if (!provider) return;
  provider->coreStopped(reason ? std::optional<std::string>(reason) : std::nullopt);
}

// Returns the full length even when nothing was copied, so the core can tell that its buffer was
// too small: a 40-byte token with capacity 32 copies nothing and returns 40. The copy has no NUL,
// and 0 means no token could be read.
std::intptr_t ProviderHost::read_token_callback(void* context, std::uint8_t* buffer,
                                                std::intptr_t capacity) {
  const auto token = static_cast<ProviderHost*>(context)->token_.read();
  if (!token) return 0;
  const auto length = static_cast<std::intptr_t>(token->size());
  if (buffer != nullptr && capacity >= length) std::memcpy(buffer, token->data(), token->size());
  return length;
}

void ProviderHost::event_callback(void* context, const char* name, const char* payload) {
  const std::string_view event = name ? name : "?";
  base::log::debug(kProviderLog, "core event {}", event);
  if (event != "state" || payload == nullptr) return;
  if (auto provider = static_cast<ProviderHost*>(context)->current()) {
    provider->coreStateChanged(payload);
  }
}

void ProviderHost::log_callback(void* context, std::int32_t level, const char* line) {
  if (line == nullptr) return;
  std::string_view text = line;
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Any number other than 1, 2 or 3 is logged as debug.
  const auto at = level == 1   ? base::log::Level::error
                  : level == 2 ? base::log::Level::warn
                  : level == 3 ? base::log::Level::info
                               : base::log::Level::debug;
  // Goes straight to the host's sink, because the process-wide one offers events to the core's
  // sink first and would hand the core its own line.
  if (const auto& host_log = static_cast<ProviderHost*>(context)->options_.host_log) {
    log_to(*host_log, at, kCoreLog, text);
  } else {
    base::log::emit(at, kCoreLog, "{}", text);
  }
}

std::int32_t ProviderHost::tun_name_callback(void*, std::int32_t descriptor, char* text,
                                             std::size_t capacity) {
  const auto name = netext::tun_name(descriptor);
  // The buffer receives the name or the error text; the return value tells which.
  write_text(name ? *name : name.error(), text, capacity);
  return name ? 0 : -1;
}

std::int32_t ProviderHost::bind_to_device_callback(void*, std::int32_t socket, const char* name,
                                                   char* text, std::size_t capacity) {
  // On success the text buffer is left unwritten.
  const auto bound = netext::bind_to_device(socket, name ? name : "");
  if (bound) return 0;
  write_text(bound.error(), text, capacity);
  return -1;
}

}  // namespace qv::tunnel_extension
