#pragma once

// What the VPN side asks of the desktop app around it: the app's language, its main window,
// the local hour, system notifications, the blocking pool and the file chooser. The desktop
// set-up hands the real one to `setup_link`; tests use a recording one.
//
// Thread-safe: called from the run time's tasks.

#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::desktop_vpn {

class AppHost {
 public:
  virtual ~AppHost() = default;

  // The language picked in the app, else the system's, else "en".
  virtual std::string language() = 0;
  // The main window exists, is visible, not minimized and focused.
  virtual bool main_window_active() = 0;
  // 0 to 23.
  virtual int local_hour() = 0;
  // Posts a silent notification on the main thread; clicking it shows the main window.
  // Nothing happens when the main thread cannot take the job.
  virtual void notify(std::string title, std::string body) = 0;
  // Where file-system work runs, off the window's thread.
  virtual asio::thread_pool& blocking() = 0;
  // Shows a file chooser for one file on the main thread, titled `title`, starting in the
  // applications folder; `answer` hears the chosen path, or none (cancelled, or the main
  // thread could not take the job), exactly once.
  virtual void pick_file(std::string title,
                         std::function<void(std::optional<std::string>)> answer) = 0;
};

// The host given to the last `setup_link`, for the commands of the window; null before.
std::shared_ptr<AppHost> app_host();
void set_app_host(std::shared_ptr<AppHost> host);

}  // namespace qv::desktop_vpn
