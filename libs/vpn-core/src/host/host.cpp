/*
 * Passes tunnel settings to the host through a table of C callbacks and turns the answers into
 * descriptors or errors. apply() writes the settings as JSON and makes the call; apply_tunnel()
 * and block() wrap it while holding tunnel_mutex_, so the record in applied_ changes together with
 * the call it describes. The record holds a value after a successful apply_tunnel() and is empty
 * after a refusal, a block or forget_tunnel().
 */
#include "qv/vpn_core/host.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "qv/base/log.hpp"

namespace qv::vpn_core::host {
namespace {

constexpr std::string_view kHostLog = "qv_vpn_core::host";
// Room for a TUN callback's interface name or error text.
constexpr std::size_t kTunText = 256;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

vpn::Error platform_error(std::string text) {
  return vpn::Error::Platform{std::move(text)};
}

base::WallClock& system_wall_clock() {
  static base::SystemWallClock clock;
  return clock;
}

Lookup system_resolver() {
  return [](std::string_view name) { return system_lookup(name); };
}

}  // namespace

// An empty lookup falls back to the system resolver. resolved_ is loaded from the member
// split_file_, because the parameter has been moved from by then, so the class must declare
// split_file_ before resolved_. An incomplete callback table aborts the process.
Host::Host(Callbacks callbacks, std::filesystem::path split_file, base::Clock& clock,
           base::WallClock& wall_clock, Lookup lookup)
    : callbacks_(callbacks),
      split_file_(std::move(split_file)),
      clock_(clock),
      wall_clock_(wall_clock),
      lookup_(lookup ? std::move(lookup) : system_resolver()),
      resolved_(split::load_resolved(split_file_)),
      split_wake_(base::make_queue<bool>(1)) {
  if (!callbacks_.complete()) fatal("checked at start");
}

Host::Host(Callbacks callbacks, std::filesystem::path split_file, base::Clock& clock)
    : Host(callbacks, std::move(split_file), clock, system_wall_clock()) {}

vpn::Result<Descriptor> Host::apply(const NetworkSettings& settings) {
  const std::string text = to_json(settings);
  // The callback takes a C string, so a NUL would silently cut the settings short.
  if (text.find('\0') != std::string::npos) fatal("JSON has no NUL byte");
  const std::int32_t result = callbacks_.table.apply_settings(callbacks_.context, text.c_str());
  // Tested before the general negative check so that it keeps its own error type; the life cycle
  // ends the VPN for it instead of retrying.
  if (result == QV_APPLY_ANOTHER_VPN) return unexpected(vpn::Error(vpn::Error::AnotherVpn{}));
  if (result < 0) return unexpected(platform_error("the system refused the tunnel's settings"));
  // The host keeps its descriptor; the engine runs on (and closes) a duplicate of its own.
  auto duplicate = Descriptor::duplicate(result);
  if (!duplicate) {
    return unexpected(
        platform_error(fmt::format("duplicating the utun descriptor: {}", duplicate.error())));
  }
  return std::move(*duplicate);
}

Result<std::string, std::string> Host::tun_name(int descriptor) {
  if (!callbacks_.table.tun_name) return unexpected(std::string(kNoTun));
  std::array<char, kTunText> text{};
  const std::int32_t result =
      callbacks_.table.tun_name(callbacks_.context, descriptor, text.data(), text.size());
  // Keeps the text terminated even if the callback filled all 256 bytes. The same buffer holds the
  // name when the result is 0 and the error text otherwise.
  text.back() = '\0';
  if (result != 0) return unexpected(std::string(text.data()));
  return std::string(text.data());
}

Result<void, std::string> Host::bind_to_device(int socket, const std::string& name) {
  if (!callbacks_.table.bind_to_device) return unexpected(std::string(kNoTun));
  std::array<char, kTunText> text{};
  const std::int32_t result = callbacks_.table.bind_to_device(
      callbacks_.context, socket, name.c_str(), text.data(), text.size());
  text.back() = '\0';
  if (result != 0) return unexpected(std::string(text.data()));
  return {};
}

void Host::set_applied(std::optional<Applied> applied) {
  // tunnel_applied_ mirrors whether applied_ holds a value, so both must change here, with
  // tunnel_mutex_ held by the caller.
  tunnel_applied_.store(applied.has_value());
  applied_ = std::move(applied);
}

vpn::Result<Descriptor> Host::apply_tunnel(const NetworkSettings& settings) {
  std::lock_guard lock(tunnel_mutex_);
  NetworkSettings applied = with_split(settings);
  if (!applied.excluded_routes.empty()) {
    base::log::info(kHostLog, "split: {} routes bypass the VPN", applied.excluded_routes.size());
  }
  auto descriptor = apply(applied);
  if (descriptor) {
    // Keeps both forms: the settings as requested, and the ones sent to the host with the split
    // rules worked in.
    set_applied(Applied{settings, std::move(applied)});
  } else {
    set_applied(std::nullopt);
  }
  return descriptor;
}

void Host::forget_tunnel() {
  std::lock_guard lock(tunnel_mutex_);
  set_applied(std::nullopt);
}

std::optional<Applied> Host::applied_tunnel() const {
  std::lock_guard lock(tunnel_mutex_);
  return applied_;
}

vpn::Result<Descriptor> Host::establish(const tunnel::TunnelConfig& config) {
  return apply_tunnel(wireguard_settings(config, kill_switch_.load()));
}

vpn::Result<void> Host::block() {
  std::lock_guard lock(tunnel_mutex_);
  // Cleared before the call, so a refused block also leaves no tunnel on record.
  set_applied(std::nullopt);
  auto descriptor = apply(block_settings(kill_switch_.load()));
  if (!descriptor) return unexpected(std::move(descriptor.error()));
  // Nothing reads the block tunnel: the duplicate closes here, so every packet routed into the
  // tunnel is dropped.
  return {};
}

}  // namespace qv::vpn_core::host
