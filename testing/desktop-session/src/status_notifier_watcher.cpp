/*
 * Serves org.kde.StatusNotifierWatcher on a bus: applications register their tray items by a
 * method call, and others read the list back as a property. GDBus runs the handlers on the main
 * context that was the thread's default during connect(), while items() may be called from
 * elsewhere, so mutex_ guards the list. Items stand in order of registration and stay listed after
 * their owner has left the bus.
 */
#include "qv/desktop_session/status_notifier_watcher.hpp"

#include "bus_connection.hpp"

namespace qv::desktop_session {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

std::unique_ptr<StatusNotifierWatcher> StatusNotifierWatcher::connect(const std::string& address) {
  GDBusConnection* connection = connect_bus(address);
  if (connection == nullptr) return nullptr;
  std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher(connection));
  watcher->serve();
  return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  // Undone in reverse order: the name is given up before the object behind it goes. An id of 0
  // means there is nothing to undo.
  if (name_ != 0) g_bus_unown_name(name_);
  if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::vector<StatusItem> StatusNotifierWatcher::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void StatusNotifierWatcher::serve() {
  auto* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto& watcher = *static_cast<StatusNotifierWatcher*>(self);
        if (std::string(method) == "RegisterStatusNotifierItem") {
          const char* path = nullptr;
          g_variant_get(parameters, "(&s)", &path);
          std::lock_guard lock(watcher.mutex_);
          // Stored under the caller's own bus name and before the answer goes out, so a client
          // that has its answer is already in the list.
          watcher.items_.push_back({sender, path});
        }
        // RegisterStatusNotifierHost gets the same empty answer and changes nothing.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
          gpointer self) -> GVariant* {
        const std::string name = property;
        // True whether or not a host has registered.
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        // What remains is RegisteredStatusNotifierItems. Each item becomes one string, bus name
        // and path joined: ":1.7" and "/Item" give ":1.7/Item".
        std::vector<std::string> paths;
        for (const auto& item : static_cast<StatusNotifierWatcher*>(self)->items()) {
          paths.push_back(item.bus_name + item.path);
        }
        std::vector<const char*> texts;
        // Taken only when `paths` is complete, since a growing vector may move its strings and
        // leave these pointers dangling.
        for (const auto& path : paths) texts.push_back(path.c_str());
        return g_variant_new_strv(texts.data(), static_cast<gssize>(texts.size()));
      },
      nullptr,
      {}};
  // The object is registered before the name is asked for, so a client that sees the name can call
  // it at once.
  object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  name_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer self) {
        // Runs later, from the main loop, once the bus has granted the name.
        static_cast<StatusNotifierWatcher*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
}

}  // namespace qv::desktop_session
