#pragma once

// The app's set-up hook for the VPN side: takes the one-app-per-user lock, carries the 1.x VPN
// settings over once, builds the app's one `Link` over the native layer, starts the start-up task
// and the status watcher, and hands the native layer its status callback once per process; makes
// the app host the commands' one and starts the setup reminder.

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/desktop_link/window_sink.hpp"
#include "qv/desktop_vpn/app_host.hpp"
#include "qv/desktop_vpn/app_lock.hpp"
#include "qv/desktop_vpn/from_1x.hpp"
#include "qv/native_vpn/native_vpn.hpp"

namespace qv::desktop_vpn {

// What the set-up hook needs of the app, and what it leaves there.
struct AppHandle {
  // The asynchronous run time the tasks run on.
  asio::any_io_executor executor;
  std::shared_ptr<native_vpn::NativeVpn> native;
  std::shared_ptr<desktop_link::WindowSink> window;
  // Outlives the app's tasks.
  base::Clock* clock = nullptr;
  // The app's data folder; none: the state lives in memory only and no lock is taken.
  std::optional<std::filesystem::path> data_folder;

  // Managed state: the app's one link, and the lock held while the app runs.
  std::shared_ptr<desktop_link::Link> link;
  std::optional<AppLock> lock;

  // The desktop app around the VPN side; without one the setup reminder does not run and the
  // split-tunnel app commands answer empty.
  std::shared_ptr<AppHost> host;
  // The setup reminder's wall clock; null: the system's.
  const base::WallClock* wall = nullptr;
  // The 1.x defaults for the carry-over of the 1.x VPN settings; none: nothing of 1.x here.
  from_1x::DefaultsReader read_1x;
};

// Runs once per app. Fails only with kAnotherAppRuns (another process of this user holds the
// lock; nothing is started) or when the lock file cannot be made.
Result<void, std::string> setup_link(AppHandle& app);

}  // namespace qv::desktop_vpn
