#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The StatusNotifierWatcher of a panel, on a session bus of a test: it owns
// "org.kde.StatusNotifierWatcher", says a host is registered, and records the status items that
// register with it. Made on a thread, it dispatches on that thread's default main context
// (a GlibThread's, or the test thread's that the test iterates), and must be destroyed there.
namespace qv::desktop_session {

struct StatusItem {
  std::string bus_name;  // the unique name of the item's connection
  std::string path;      // the object path it registered
};

class StatusNotifierWatcher {
 public:
  // Connects to the bus at `address`; none when the connection fails. It owns the name once
  // `owned()` holds.
  static std::unique_ptr<StatusNotifierWatcher> connect(const std::string& address);
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;
  ~StatusNotifierWatcher();

  bool owned() const { return owned_; }
  // The items registered so far, in order.
  std::vector<StatusItem> items() const;
  // The watcher's connection, for calls into the items as a panel makes them.
  GDBusConnection* connection() const { return connection_; }

 private:
  explicit StatusNotifierWatcher(GDBusConnection* connection) : connection_(connection) {}
  void serve();

  GDBusConnection* connection_;
  guint object_ = 0;
  guint name_ = 0;
  std::atomic<bool> owned_ = false;
  mutable std::mutex mutex_;
  std::vector<StatusItem> items_;
};

}  // namespace qv::desktop_session
