#pragma once

// A notification server for tests: it owns "org.freedesktop.Notifications" on a given D-Bus
// bus, records every Notify call (with its hints) and answers it with a fresh id, and can
// announce a click (ActionInvoked) or a close (NotificationClosed), as a desktop's server
// would.
//
// Threads: the server runs its own GLib main context on a thread of its own; every method may
// be called from any thread. The destructor releases the name and joins that thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::notification_server {

struct RecordedNotification {
  std::uint32_t id = 0;  // the id the server gave it
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  // Each hint's value in GVariant text form without type annotations: true, 'text', 5.
  std::map<std::string, std::string> hints;
  std::int32_t expire_timeout = -1;
};

class NotificationServer {
 public:
  // Connects to the bus at `bus_address` (a D-Bus address such as the session's
  // DBUS_SESSION_BUS_ADDRESS) and owns the name; fails with a description when it cannot.
  static Result<std::unique_ptr<NotificationServer>, std::string> start(
      const std::string& bus_address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Every Notify so far, in order.
  std::vector<RecordedNotification> notifications() const;

  // Waits until at least `count` Notify calls have come; false after `time_out`.
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds time_out) const;

  // Emits ActionInvoked(id, action), e.g. "default" for a click on the notification.
  void invoke_action(std::uint32_t id, const std::string& action);

  // Emits NotificationClosed(id, reason): 1 expired, 2 dismissed, 3 closed by a call.
  void close(std::uint32_t id, std::uint32_t reason = 2);

  // The ids that CloseNotification was called with.
  std::vector<std::uint32_t> closed_by_calls() const;

 private:
  class Impl;
  explicit NotificationServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::notification_server
