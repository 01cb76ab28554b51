#pragma once

#include <filesystem>
#include <memory>

#include "qv/desktop_session/desktop_session.hpp"
#include "qv/desktop_session/glib_thread.hpp"
#include "qv/desktop_session/status_notifier_watcher.hpp"
#include "qv/world/command.hpp"

// A desktop session of the calling user for a status icon in the caller's own process: its X
// server and session bus become this process's (DISPLAY, DBUS_SESSION_BUS_ADDRESS, before the
// caller initialises GTK), and a panel's StatusNotifierWatcher runs on a thread of its own.
// Its folder is temporary and removed with it.
namespace qv::desktop_session {

class PanelSession {
 public:
  static world::Result<std::unique_ptr<PanelSession>> start();
  PanelSession(const PanelSession&) = delete;
  PanelSession& operator=(const PanelSession&) = delete;
  ~PanelSession();

  const DesktopSession& session() const { return *session_; }
  const StatusNotifierWatcher& watcher() const { return *watcher_; }

 private:
  PanelSession() = default;

  std::filesystem::path folder_;
  std::unique_ptr<DesktopSession> session_;
  GlibThread thread_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
};

}  // namespace qv::desktop_session
