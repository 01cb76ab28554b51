#pragma once

// The desktop app's one link to the VPN core: requests through the native bridge with their
// time-outs, the events that come with every answer (applied to the link state, then handed
// to the window as "service-event"), and the link state with its file.
//
// Shared by every command and task; requests may run side by side on the app's run time,
// each with its own id. The link lock is held only for short reads and writes of the state,
// never across a wait, a file operation or an emit.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qv/base/async_serial.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/desktop_link/link_error.hpp"
#include "qv/desktop_link/link_state.hpp"
#include "qv/desktop_link/window_sink.hpp"
#include "qv/ipc/event.hpp"
#include "qv/ipc/request.hpp"
#include "qv/ipc/response.hpp"
#include "qv/native_vpn/native_bridge.hpp"
#include "qv/native_vpn/native_status.hpp"

namespace qv::desktop_vpn {
class Ikev2Handle;
class SplitHandle;
}  // namespace qv::desktop_vpn

namespace qv::desktop_link {

// The log target of the link's lines.
inline constexpr std::string_view kLinkLog = "qv_desktop::link";
// The window event that carries one event of the core.
inline constexpr std::string_view kServiceEvent = "service-event";

class Link {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{90};
  static constexpr std::chrono::seconds kRequestTimeout{15};

  // `file_path` none: the state lives in memory only. `clock` and `wall` outlive the link;
  // without `wall` the system's wall clock is used.
  Link(std::shared_ptr<native_vpn::NativeBridge> bridge,
       std::optional<std::filesystem::path> file_path, std::shared_ptr<WindowSink> window,
       base::Clock& clock, const base::WallClock* wall = nullptr);

  // Exclusive access to the state while it lives.
  class Locked {
   public:
    LinkState* operator->() { return state_; }
    LinkState& operator*() { return *state_; }

   private:
    friend class Link;
    Locked(std::mutex& mutex, LinkState& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    LinkState* state_;
  };
  Locked lock_state() { return Locked(mutex_, state_); }

  // Held from a change of the state to the emit of its event, so that the window hears the
  // changes in the order they were made. Taken before the link lock, never while holding it.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold_emit_order() {
    return std::unique_lock(emit_order_);
  }

  // Sends `request` while the packet tunnel is active and gives the core's response to it.
  // NotConnected: the tunnel is not active or the bridge failed; Core: the core's error
  // answer; Failed: no answer in time, or none for this request in the answer.
  asio::awaitable<Result<ipc::Response, LinkError>> request(ipc::Request request);

  // Applies one event of the core to the state, saves when the persisted part changed, and
  // emits it to the window.
  void apply_event(const ipc::Event& event);

  // Writes the persisted state to the file (when the link has one). Saves are serialised, so
  // the file always holds one whole record, the latest copy last. A failure is logged.
  void save_link_file();

  // A status report of the native layer: the tunnel's and the IKEv2 status.
  void on_native_status(const native_vpn::NativeStatus& status);

  native_vpn::NativeBridge& bridge() { return *bridge_; }
  const std::optional<std::filesystem::path>& file_path() const { return file_path_; }
  const std::vector<ipc::TransportOption>& fallback_transports() const { return fallback_; }
  WindowSink& window() { return *window_; }
  base::Clock& clock() { return clock_; }
  const base::WallClock& wall_clock() const { return *wall_; }

  // The IKEv2 handle (under the "ikev2 lock"); none unless one was installed.
  std::shared_ptr<desktop_vpn::Ikev2Handle> ikev2_handle() const;
  void install_ikev2(std::shared_ptr<desktop_vpn::Ikev2Handle> handle);
  // The split handle (under the "split lock"); none unless one was installed.
  std::shared_ptr<desktop_vpn::SplitHandle> split_handle() const;
  void install_split(std::shared_ptr<desktop_vpn::SplitHandle> handle);

  // Applications of the VPN profiles take turns, in call order.
  base::Serial& profile_serial() { return profile_serial_; }

 private:
  // Reads the answer's lines: events applied and emitted in order, the response with `id`.
  Result<ipc::Response, LinkError> read_answer(std::uint64_t id, std::string_view answer);

  std::shared_ptr<native_vpn::NativeBridge> bridge_;
  std::optional<std::filesystem::path> file_path_;
  std::shared_ptr<WindowSink> window_;
  base::Clock& clock_;
  const base::WallClock* wall_;
  std::vector<ipc::TransportOption> fallback_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;  // the link lock
  std::recursive_mutex emit_order_;
  LinkState state_;
  std::mutex save_mutex_;
  mutable std::mutex ikev2_mutex_;  // the ikev2 lock
  std::shared_ptr<desktop_vpn::Ikev2Handle> ikev2_;
  mutable std::mutex split_mutex_;  // the split lock
  std::shared_ptr<desktop_vpn::SplitHandle> split_;
  base::Serial profile_serial_;
};

// The app's data folder, $XDG_DATA_HOME/com.bransk.quorvel.direct (or
// ~/.local/share/com.bransk.quorvel.direct), made 0700; none when there is no home.
std::optional<std::filesystem::path> link_data_folder();

}  // namespace qv::desktop_link
