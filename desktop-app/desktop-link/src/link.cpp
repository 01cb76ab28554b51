/*
 * Keeps the link's shared state: native status reports are stored in it, traffic readings are
 * summed, and a copy of its file record goes to disk. The IKEv2 and split handles sit behind
 * mutexes of their own and are given out as shared_ptr copies, so a handle in use outlives its
 * replacement. The private data folder is chosen here too.
 */
#include "qv/desktop_link/link.hpp"

#include <cstdlib>
#include <system_error>

#include "qv/base/log.hpp"

namespace qv::desktop_link {

namespace {

const base::WallClock& system_wall_clock() {
  static const base::SystemWallClock clock;
  return clock;
}

}  // namespace

// The first reading counts whole. A drop of more than 0x7FFFFFFF from a value below 2^32 is taken
// as a 32-bit wrap: 4294967000 then 500 adds 796. Any other drop, such as 9000 then 200, is taken
// as a restart and adds 200.
void TrafficCounter::update(std::uint64_t reading) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  std::uint64_t increment = reading;
  if (has_previous) {
    if (reading >= previous) {
      increment = reading - previous;
    } else if (previous < kWrap && previous - reading > 0x7FFFFFFF) {
      increment = reading + kWrap - previous;
    }
  }
  // Comparing with the room left avoids overflow in the sum; the total stops at UINT64_MAX.
  total = increment > UINT64_MAX - total ? UINT64_MAX : total + increment;
  previous = reading;
  has_previous = true;
}

bool is_active(VpnStatus status) {
  return status == VpnStatus::Connecting || status == VpnStatus::Connected ||
         status == VpnStatus::Reasserting;
}

Link::Link(std::shared_ptr<native_vpn::NativeBridge> bridge,
           std::optional<std::filesystem::path> file_path, std::shared_ptr<WindowSink> window,
           base::Clock& clock, const base::WallClock* wall)
    : bridge_(std::move(bridge)),
      file_path_(std::move(file_path)),
      window_(std::move(window)),
      clock_(clock),
      wall_(wall ? wall : &system_wall_clock()),
      fallback_(desktop_link::fallback_transports()) {}

void Link::save_link_file() {
  // Held from the copy to the end of the write, so an older copy cannot overwrite a newer one. The
  // state lock covers the copy but not the disk write.
  std::lock_guard saving(save_mutex_);
  LinkFile copy = lock_state()->file;
  if (!file_path_) return;
  auto written = write_link_file(*file_path_, copy);
  if (!written) base::log::warn(kLinkLog, "saving the VPN's settings: {}", written.error());
}

void Link::on_native_status(const native_vpn::NativeStatus& status) {
  auto state = lock_state();
  if (const auto* tunnel = std::get_if<native_vpn::native_status::Tunnel>(&status)) {
    state->tunnel_status = tunnel->status;
    state->tunnel_status_seen = true;
  } else if (const auto* ikev2 = std::get_if<native_vpn::native_status::Ikev2>(&status)) {
    state->ikev2_status = ikev2->status;
  }
}

std::shared_ptr<desktop_vpn::Ikev2Handle> Link::ikev2_handle() const {
  std::lock_guard lock(ikev2_mutex_);
  return ikev2_;
}

void Link::install_ikev2(std::shared_ptr<desktop_vpn::Ikev2Handle> handle) {
  std::lock_guard lock(ikev2_mutex_);
  ikev2_ = std::move(handle);
}

std::shared_ptr<desktop_vpn::SplitHandle> Link::split_handle() const {
  std::lock_guard lock(split_mutex_);
  return split_;
}

void Link::install_split(std::shared_ptr<desktop_vpn::SplitHandle> handle) {
  std::lock_guard lock(split_mutex_);
  split_ = std::move(handle);
}

std::optional<std::filesystem::path> link_data_folder() {
  std::filesystem::path base;
  // An empty or relative value is passed over, and HOME is tried under the same rule.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  const auto folder = base / "com.bransk.quorvel.direct";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return std::nullopt;
  // Replacing the mode also narrows a folder that existed before with wider rights.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  if (error) return std::nullopt;
  return folder;
}

}  // namespace qv::desktop_link
