/*
 * Sets up a desktop session in a temporary folder, points this process's environment at its
 * display and bus, and puts a status notifier watcher on that bus. start() returns only once the
 * watcher owns its name. When a step fails, the destructor of the half-built panel clears up what
 * was made so far.
 */
#include "qv/desktop_session/panel_session.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <thread>

namespace qv::desktop_session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

world::Result<std::unique_ptr<PanelSession>> PanelSession::start() {
  std::unique_ptr<PanelSession> panel(new PanelSession);
  std::string pattern = (fs::temp_directory_path() / "qv-panel-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("no temporary folder");
  // Set only after mkdtemp() has filled in the X's, as the destructor deletes the folder that
  // stands here.
  panel->folder_ = pattern;
  SessionOptions options;
  options.folder = panel->folder_ / "session";
  options.user.uid = ::getuid();
  options.user.gid = ::getgid();
  options.user.home = panel->folder_ / "home";
  options.keyring = false;
  std::error_code failed;
  fs::create_directories(options.user.home, failed);
  if (failed) return std::unexpected("making the home folder: " + failed.message());
  auto started = DesktopSession::start(std::move(options));
  if (!started) return std::unexpected(std::move(started.error()));
  panel->session_ = std::move(*started);
  ::setenv("DISPLAY", panel->session_->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", panel->session_->bus_address().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus started beside it

  panel->thread_.run(
      [&] { panel->watcher_ = StatusNotifierWatcher::connect(panel->session_->bus_address()); });
  if (panel->watcher_ == nullptr) return std::unexpected("the watcher cannot reach the bus");
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The name is granted in a later callback, so a connected watcher is not yet one that clients
  // can find.
  while (!panel->watcher_->owned()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return std::unexpected("the watcher never owned its name");
    }
    std::this_thread::sleep_for(10ms);
  }
  return panel;
}

PanelSession::~PanelSession() {
  // The watcher goes first, on the thread it was made on, while its bus is still there; the folder
  // goes after the session that uses it.
  thread_.run([&] { watcher_.reset(); });
  session_.reset();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

}  // namespace qv::desktop_session
