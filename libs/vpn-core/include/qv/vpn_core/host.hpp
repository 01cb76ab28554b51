#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/vpn_core/callbacks.hpp"
#include "qv/vpn_core/host_platform.hpp"
#include "qv/vpn_core/network_settings.hpp"

namespace qv::vpn_core::host {

// The tunnel in place: the settings as asked for and as applied (with the split routes), so the
// asked-for settings can be applied again when the split routes change.
struct Applied {
  NetworkSettings base;
  NetworkSettings applied;

  friend bool operator==(const Applied&, const Applied&) = default;
};

// The core's side of the packet-tunnel host: the one object through which the connection owner,
// the connector and the OpenVPN hooks reach the host's callbacks.
//
// Shared by the owner, the connection attempts, the OpenVPN engine's thread and the exports; it
// lives as long as the core. Settings are applied strictly one at a time under "tunnel lock",
// which is held across the host's `apply_settings`; "refused lock" guards only the remembered
// refusal. No callback but `apply_settings` is called with a lock held.
class Host final : public Interfaces, public Platform {
 public:
  // `callbacks` must be complete (the core checks them at start; a missing one aborts).
  // `split_file` is the core's "split.json". `clock` dates refusals and outlives the host.
  Host(Callbacks callbacks, std::filesystem::path split_file, base::Clock& clock);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Interfaces
  vpn::Result<Descriptor> establish(const tunnel::TunnelConfig& config) override;
  vpn::Result<void> block() override;

  // Platform
  std::pair<bool, bool> capabilities() const override { return {true, false}; }
  void show(const ipc::TunnelState& state) override;
  std::optional<std::string> token() override;
  void stop_vpn() override;
  void connect_refused(const std::string& message, std::optional<ipc::Problem> problem) override;
  void settings_changed(const ipc::Settings& settings) override;

  // Blocking. Applies tunnel settings with the split routes added and remembers them as the
  // applied tunnel (none after a failure). Called by `establish` and the OpenVPN hooks.
  vpn::Result<Descriptor> apply_tunnel(const NetworkSettings& settings);

  // Blocking (waits for an apply in progress). No tunnel counts as applied afterwards.
  void forget_tunnel();

  // The event callback with `name` and `payload`; dropped silently when either holds a NUL byte.
  void notify(std::string_view name, std::string_view payload);

  // A copy of the applied tunnel. Blocking (waits for an apply in progress).
  std::optional<Applied> applied_tunnel() const;

  // The user's kill switch as last seen by `settings_changed`.
  bool kill_switch() const { return kill_switch_.load(); }

  // Set while the system stops the tunnel (qv_core_stop_tunnel): `stop_vpn` then does not call
  // `stopped`, since the system is ending the tunnel itself.
  void set_stopping(bool stopping) { stopping_.store(stopping); }
  bool stopping() const { return stopping_.load(); }

 private:
  struct Refusal {
    base::Clock::Instant when;
    std::string reason;  // the stop reason's JSON text
  };

  // Hands the settings to the host and duplicates the descriptor it returns. The caller holds
  // "tunnel lock".
  vpn::Result<Descriptor> apply(const NetworkSettings& settings);

  // The settings with the split-tunnel routes added. The split-tunnel rules are not kept by this
  // host yet, so the settings are returned as they are.
  NetworkSettings with_split(const NetworkSettings& settings) const;

  const Callbacks callbacks_;
  // Read and written by the split-tunnel routes.
  const std::filesystem::path split_file_;
  base::Clock& clock_;

  mutable std::mutex tunnel_mutex_;  // "tunnel lock"
  std::optional<Applied> applied_;

  std::mutex refused_mutex_;  // "refused lock"
  std::optional<Refusal> refused_;

  std::atomic<bool> kill_switch_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace qv::vpn_core::host
