#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/tunnel/config.hpp"
#include "qv/tunnel/error.hpp"
#include "qv/tunnel/key.hpp"
#include "qv/tunnel/uapi.hpp"

namespace qv::tunnel {

// The log target of the lines that the WireGuard implementation writes.
inline constexpr std::string_view kWireGuardLogTarget = "wireguard_go";

// One running WireGuard device of the bridge, owned by its connection: destroying it turns
// the device off, which blocks until the device has closed. Movable, not copyable.
//
// Every call is synchronous and blocks no longer than the bridge call it makes. Calls from
// several threads are safe: the bridge looks the handle up for each call, and a handle that
// was turned off is simply not found.
class WireGuardTunnel {
 public:
  // Starts WireGuard on a duplicate of `tun_fd` (the caller keeps its descriptor) with the
  // UAPI text of `config`. `log_level` 1 forwards the implementation's errors to the core's
  // log, 2 and more also its verbose lines. `socket_mark`, when given, marks the device's UDP
  // sockets so that a policy rule sends them around the tunnel; set_config keeps it.
  // DidNotStart carries the bridge's error text (empty when it gave none).
  static Result<WireGuardTunnel> start(int tun_fd, const TunnelConfig& config,
                                       std::uint8_t log_level,
                                       std::optional<std::uint32_t> socket_mark = std::nullopt);

  WireGuardTunnel(WireGuardTunnel&& other) noexcept;
  WireGuardTunnel& operator=(WireGuardTunnel&& other) noexcept;
  WireGuardTunnel(const WireGuardTunnel&) = delete;
  WireGuardTunnel& operator=(const WireGuardTunnel&) = delete;
  ~WireGuardTunnel();

  // Replaces the device's configuration (the peer list included); DidNotStart with the
  // bridge's error text.
  Result<void> set_config(const TunnelConfig& config) const;

  // The counters and last handshake of `peer`; NotRunning when the device is gone, Malformed
  // when the peer is not configured.
  Result<PeerStats> peer_stats(const Key& peer) const;

  // Rebinds the device's sockets to the current network in the background.
  void bump_sockets() const;

  // Stops the device from following the peer to a new endpoint address.
  void disable_some_roaming() const;

  // The bridge's handle of the device.
  std::int32_t handle() const { return handle_; }

  // A copy of a string returned by the bridge (invalid UTF-8 replaced by U+FFFD), after which
  // the bridge's string is freed; nothing for null.
  static std::optional<std::string> take_string(char* text);

  // The WireGuard implementation's version text; empty when the bridge gives none.
  static std::string version();

  // The logger that start registers with the bridge, once per process. Safe to call from
  // several threads at once. Lines go to kWireGuardLogTarget without their trailing white
  // space: at debug level for level 2 and more, at error level otherwise; null is ignored.
  static void forward_log(void* context, std::int32_t level, const char* message);

 private:
  WireGuardTunnel(std::int32_t handle, std::optional<std::uint32_t> socket_mark)
      : handle_(handle), socket_mark_(socket_mark) {}

  static constexpr std::int32_t kNoHandle = -1;

  std::int32_t handle_;
  std::optional<std::uint32_t> socket_mark_;
};

}  // namespace qv::tunnel
