#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/base/queue.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/vpn_core/callbacks.hpp"
#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/host_platform.hpp"
#include "qv/vpn_core/network_settings.hpp"
#include "qv/vpn_core/split.hpp"
#include "qv/vpn_core/split_resolve.hpp"

namespace qv::vpn_core::host {

// The error of the Tun calls when the host gave no callback for them.
inline constexpr std::string_view kNoTun = "the host does not reach the TUN interface";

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
//
// It also keeps the split-tunnel rules and the resolution of their domains under "split lock",
// which is never held across a lookup or a file write. Where both are held, "tunnel lock" is
// taken first.
class Host final : public Interfaces, public Platform, public Tun, public SplitRules {
 public:
  // `callbacks` must be complete (the core checks them at start; a missing one aborts).
  // `split_file` is the core's "split.json", read once here. `clock` dates refusals and times
  // the split refresher; `wall_clock` dates the resolved routes; `lookup` resolves the split
  // domains' host names (empty: the system resolver). The clocks outlive the host.
  Host(Callbacks callbacks, std::filesystem::path split_file, base::Clock& clock,
       base::WallClock& wall_clock, Lookup lookup = {});
  // The same with the system's wall clock.
  Host(Callbacks callbacks, std::filesystem::path split_file, base::Clock& clock);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Interfaces
  vpn::Result<Descriptor> establish(const tunnel::TunnelConfig& config) override;
  vpn::Result<void> block() override;

  // Platform
  std::pair<bool, bool> capabilities() const override { return {true, false}; }
  void show(const ipc::TunnelState& state) override;
  std::optional<base::SecureString> token() override;
  void stop_vpn() override;
  void connect_refused(const std::string& message, std::optional<ipc::Problem> problem) override;
  void gave_up(const std::string& detail, std::optional<ipc::Problem> problem) override;
  // Follows the kill switch and the split rules; a changed kill switch wakes the refresher.
  void settings_changed(const ipc::Settings& settings) override;

  // Tun: through the host's `tun_name` and `bind_to_device`; without them, kNoTun.
  Result<std::string, std::string> tun_name(int descriptor) override;
  Result<void, std::string> bind_to_device(int socket, const std::string& name) override;

  // SplitRules
  std::optional<std::string> split_refused(const ipc::SplitTunnel& choice) override;
  // Keeps the rules of the choice; when they changed, wakes the refresher.
  void set_rules(const ipc::SplitTunnel& choice) override;

  // `set_rules`.
  void set_split(const ipc::SplitTunnel& choice);
  // Always none: the owner decides the split status itself.
  std::optional<ipc::SplitStatus> split_status(const ipc::SplitTunnel& choice) const;

  // Whether the rules name at least one domain.
  bool split_has_domains() const;

  // Wakes the split refresher. From any thread; a wake-up given while the refresher is not
  // waiting is remembered (one at most) and ends its next wait at once.
  void wake_split();

  // Blocking. Applies the applied tunnel's base settings again when their split routes
  // changed, unless the system is stopping the tunnel.
  void reapply_split();

  // The split refresher, one task on the core's run time: every 300 seconds while a tunnel is
  // applied, and at once when woken, it resolves the rules' domains, keeps the routes in
  // "split.json" and re-applies the tunnel (on `blocking`) when its routes changed. Spawned
  // once per host; runs until asio cancels it. `blocking` outlives it.
  static asio::awaitable<void> refresh_split(std::shared_ptr<Host> host,
                                             asio::thread_pool& blocking);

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

  // The settings with the split routes as "excluded_routes"; unchanged while the kill switch
  // is on. The caller holds "tunnel lock"; this takes "split lock".
  NetworkSettings with_split(const NetworkSettings& settings) const;

  // Sets the applied tunnel. The caller holds "tunnel lock".
  void set_applied(std::optional<Applied> applied);

  // One refresh: resolves the rules' domains and records their routes; true when they changed.
  asio::awaitable<bool> resolve_split(asio::thread_pool& blocking);

  const Callbacks callbacks_;
  const std::filesystem::path split_file_;
  base::Clock& clock_;
  base::WallClock& wall_clock_;
  const Lookup lookup_;

  mutable std::mutex tunnel_mutex_;  // "tunnel lock"
  std::optional<Applied> applied_;
  // Whether `applied_` holds a tunnel, readable without waiting for an apply in progress.
  std::atomic<bool> tunnel_applied_{false};

  mutable std::mutex split_mutex_;  // "split lock"
  split::Rules rules_;
  split::Resolved resolved_;

  // The refresher's wake-up signal: room for one, so one wake-up is remembered. The receiver
  // belongs to the refresher.
  std::pair<base::QueueSender<bool>, base::QueueReceiver<bool>> split_wake_;

  std::mutex refused_mutex_;  // "refused lock"
  std::optional<Refusal> refused_;

  std::atomic<bool> kill_switch_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace qv::vpn_core::host
