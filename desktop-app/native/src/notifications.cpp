// Notifications through libnotify. All libnotify work runs on the GLib default main context,
// so the server's signals (a click, a close) arrive there too.

#include "notifications.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <map>
#include <string>

#include "qv/brand/brand.hpp"
#include "qv/desktop_native/native.h"

namespace qv::desktop_native {
namespace {

// Atomic because qv_desk_notify_init stores it on the caller's thread while on_click reads it on
// the default main context.
std::atomic<qv_desk_notify_callback> stored_callback{nullptr};

// What one shown notification keeps: its identifier, and whether it was clicked already.
struct Shown {
  std::string identifier;
  bool clicked = false;
};

// The notifications on screen by identifier; touched on the default main context only.
std::map<std::string, NotifyNotification*>& shown_notifications() {
  // Allocated once and not deleted, so no destructor empties the map while the process is ending.
  static auto* shown = new std::map<std::string, NotifyNotification*>();
  return *shown;
}

// Holds copies of the texts, since show may run after notify_from has returned and the caller's
// pointers are gone.
struct Request {
  std::string identifier;
  std::string title;
  std::string body;
  std::string desktop_entry;  // the bundle's identifier
  bool silent = false;
};

void on_click(NotifyNotification*, char*, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  // One showing reports at most one click. Showing the same identifier again adds an action with a
  // new Shown, which can be clicked once more.
  if (shown->clicked) return;
  shown->clicked = true;
  // Loaded once into a local, so a store from another thread cannot change the pointer between the
  // test and the call.
  if (auto callback = stored_callback.load()) callback(shown->identifier.c_str(), "click");
}

void on_closed(NotifyNotification* notification, gpointer data) {
  auto& shown = shown_notifications();
  const auto* identifier = static_cast<const std::string*>(data);
  // The entry is dropped only if it still holds this very notification, not another one under the
  // same identifier. The unref then gives up the reference held since notify_notification_new.
  if (auto found = shown.find(*identifier); found != shown.end() && found->second == notification) {
    shown.erase(found);
    g_object_unref(notification);
  }
}

gboolean start_libnotify(gpointer) {
  // Does nothing when libnotify is already started, so both qv_desk_notify_init and show can run
  // it, in either order.
  if (!notify_is_initted()) notify_init(std::string(brand::kBrand.name).c_str());
  return G_SOURCE_REMOVE;
}

// The notification to show for `request`: the one shown under its identifier, refilled, or a
// new one.
NotifyNotification* notification_for(const Request& request) {
  auto& shown = shown_notifications();
  if (auto found = shown.find(request.identifier); found != shown.end()) {
    // The refilled notification keeps its "closed" handler and its place in the map. Hints and
    // actions are cleared, or a silent showing would leave its suppress-sound hint on a later one
    // that should be heard.
    notify_notification_update(found->second, request.title.c_str(), request.body.c_str(), nullptr);
    notify_notification_clear_hints(found->second);
    notify_notification_clear_actions(found->second);
    return found->second;
  }
  NotifyNotification* notification =
      notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr);
  // The handler has its own copy of the identifier, which outlives `request` and is deleted
  // together with the closure.
  auto* identifier = new std::string(request.identifier);
  g_signal_connect_data(
      notification, "closed", G_CALLBACK(on_closed), identifier,
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
  shown.emplace(request.identifier, notification);
  return notification;
}

gboolean show(gpointer data) {
  const auto* request = static_cast<const Request*>(data);
  start_libnotify(nullptr);
  NotifyNotification* notification = notification_for(*request);
  // Hints and the action are set after notification_for, which clears them on a notification it
  // reuses.
  notify_notification_set_hint_string(notification, "desktop-entry",
                                      request->desktop_entry.c_str());
  if (request->silent) {
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  // "default" is the action run by a click on the notification itself. The new Shown belongs to
  // the action and is deleted with it.
  notify_notification_add_action(notification, "default", "Open", &on_click,
                                 new Shown{request->identifier},
                                 [](gpointer shown) { delete static_cast<Shown*>(shown); });
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) g_clear_error(&error);
  return G_SOURCE_REMOVE;
}

}  // namespace

void notify_from(const std::optional<Bundle>& bundle, const char* identifier, const char* title,
                 const char* body, bool silent) {
  if (!bundle) return;
  auto* request = new Request{identifier ? identifier : "", title ? title : "", body ? body : "",
                              bundle->identifier, silent};
  // The null context is the default one. On a thread that owns it, show runs before this returns;
  // otherwise it is queued for the thread that runs the context. The last function deletes the
  // request once show is done.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &show, request,
                             [](gpointer data) { delete static_cast<Request*>(data); });
}

}  // namespace qv::desktop_native

extern "C" void qv_desk_notify_init(qv_desk_notify_callback callback) {
  // Stored before the bundle check and before libnotify starts, so the callback is in place for
  // the first click.
  qv::desktop_native::stored_callback.store(callback);
  if (!qv::desktop_native::main_bundle()) return;
  g_main_context_invoke(nullptr, &qv::desktop_native::start_libnotify, nullptr);
}

extern "C" void qv_desk_notify(const char* identifier, const char* title, const char* body,
                               int silent) {
  qv::desktop_native::notify_from(qv::desktop_native::main_bundle(), identifier, title, body,
                                  silent != 0);
}
