/*
 * Puts the VPN side of the app together at its start. It takes the lock on the data folder, builds
 * the link over the native bridge, loads the link file, carries over 1.x's settings and then
 * spawns the tasks for profiles, status and the setup reminder. The order matters: the lock comes
 * before the link file is read, and the file is loaded before the carry-over, which only fills
 * what is still empty.
 */
#include "qv/desktop_vpn/setup_link.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <mutex>
#include <system_error>

#include "qv/desktop_vpn/setup_reminder.hpp"
#include "qv/desktop_vpn/split_signing.hpp"
#include "qv/desktop_vpn/start_profiles.hpp"
#include "qv/desktop_vpn/status_watch.hpp"
#include "qv/native_vpn/native_bridge.hpp"

namespace qv::desktop_vpn {
namespace {

// The process-wide cell of the status channel's sending end, set once.
struct SenderCell {
  std::mutex mutex;
  native_vpn::StatusCallback sender;
};

SenderCell& sender_cell() {
  static SenderCell cell;
  return cell;
}

// True when the cell was empty and now holds `sender`.
bool set_sender_once(StatusSender sender) {
  // The check and the store happen under the cell's mutex, so of several callers only the first
  // gets true and goes on to call init.
  auto& cell = sender_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.sender) return false;
  cell.sender = status_sender(std::move(sender));
  return true;
}

// A task that ends with an exception leaves the run time's loop with it, so the app's failure
// policy ends the process instead of running on without the task.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

Result<void, std::string> setup_link(AppHandle& app) {
  std::optional<std::filesystem::path> file_path;
  if (app.data_folder) {
    std::error_code ignored;
    std::filesystem::create_directories(*app.data_folder, ignored);
    auto taken = AppLock::take(*app.data_folder);
    if (!taken) return unexpected(std::move(taken.error()));
    // The lock moves into the app and is held as long as app.lock is. Failing to take it is the
    // only error this function returns.
    app.lock.emplace(std::move(*taken));
    file_path = *app.data_folder / desktop_link::kLinkFileName;
  }

  auto bridge = std::make_shared<native_vpn::NativeBridge>(app.native);
  auto link = std::make_shared<desktop_link::Link>(bridge, file_path, app.window, *app.clock);
  link->install_split(split::native_split_handle(bridge));
  if (file_path) link->lock_state()->file = desktop_link::load_link_file(*file_path);
  bool carried_over = false;
  if (app.data_folder) {
    if (auto defaults = from_1x::read_1x(*app.data_folder, app.read_1x)) {
      carried_over = from_1x::carry_over(*link, *app.data_folder, *defaults);
    }
  }

  asio::co_spawn(app.executor, start_profiles(link, carried_over, *app.clock), rethrow);
  auto [sender, receiver] = make_status_channel();
  asio::co_spawn(app.executor, watch_status(link, std::move(receiver), *app.clock), rethrow);
  if (set_sender_once(std::move(sender))) {
    // The callback captures nothing and finds its sender in the process-wide cell. The mutex is
    // held during the send, which is brief because status_sender only queues a message.
    app.native->init(
        [](std::int32_t kind, std::int32_t code, const std::optional<std::string>& message) {
          auto& cell = sender_cell();
          std::lock_guard lock(cell.mutex);
          if (cell.sender) cell.sender(kind, code, message);
        });
  }
  if (!app.link) app.link = std::move(link);
  if (app.host) {
    set_app_host(app.host);
    std::optional<std::filesystem::path> reminder_file;
    if (app.data_folder) reminder_file = *app.data_folder / setup_reminder::kFileName;
    // The reminder task keeps a reference to the wall clock after this function has returned, so
    // the default clock has to be static.
    static const base::SystemWallClock system_wall;
    asio::co_spawn(app.executor,
                   setup_reminder::run(app.host, std::move(reminder_file), app.link, *app.clock,
                                       app.wall ? *app.wall : system_wall),
                   rethrow);
  }
  return {};
}

}  // namespace qv::desktop_vpn
