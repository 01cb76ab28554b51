#include "qv/notification_server/notification_server.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qv::notification_server {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>)";

std::string text_of(GVariant* value) {
  gchar* printed = g_variant_print(value, FALSE);
  std::string text(printed);
  g_free(printed);
  return text;
}

RecordedNotification record_of(GVariant* parameters) {
  RecordedNotification record;
  const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &record.replaces_id, &app_icon,
                &summary, &body, &actions, &hints, &record.expire_timeout);
  record.app_name = app_name;
  record.app_icon = app_icon;
  record.summary = summary;
  record.body = body;
  const gchar* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) record.actions.emplace_back(action);
  g_variant_iter_free(actions);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    record.hints[key] = text_of(value);
    g_variant_unref(value);
  }
  g_variant_iter_free(hints);
  return record;
}

}  // namespace

class NotificationServer::Impl {
 public:
  ~Impl() {
    if (thread_.joinable()) {
      g_main_context_invoke(
          context_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (connection_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  Result<void, std::string> start(const std::string& bus_address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<Result<void, std::string>> started;
    auto done = started.get_future();
    thread_ = std::thread([this, &bus_address, &started] {
      g_main_context_push_thread_default(context_);
      auto result = connect(bus_address);
      const bool ok = result.has_value();
      started.set_value(std::move(result));
      if (ok) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    auto result = done.get();
    if (!result) {
      thread_.join();
      thread_ = {};
    }
    return result;
  }

  std::vector<RecordedNotification> notifications() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  bool wait_for(std::size_t count, std::chrono::milliseconds time_out) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, time_out, [&] { return recorded_.size() >= count; });
  }

  std::vector<std::uint32_t> closed_by_calls() const {
    std::lock_guard lock(mutex_);
    return closed_by_calls_;
  }

  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kName, signal, parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  Result<void, std::string> connect(const std::string& bus_address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return failure("connecting to the bus", error);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, &error);
    if (node == nullptr) return failure("reading the interface", error);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) return failure("registering the object", error);

    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) return failure("requesting the name", error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1 /* PRIMARY_OWNER */) {
      return unexpected(std::string("another process owns ") + kName);
    }
    return {};
  }

  static Result<void, std::string> failure(const char* step, GError* error) {
    std::string text = std::string(step) + ": " + (error ? error->message : "failed");
    g_clear_error(&error);
    return unexpected(std::move(text));
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    static_cast<Impl*>(data)->serve(method, parameters, invocation);
  }

  void serve(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "Notify") {
      auto record = record_of(parameters);
      std::uint32_t id = 0;
      {
        std::lock_guard lock(mutex_);
        id = record.replaces_id != 0 ? record.replaces_id : ++last_id_;
        record.id = id;
        recorded_.push_back(std::move(record));
      }
      changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (method == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(mutex_);
        closed_by_calls_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (method == "GetCapabilities") {
      const gchar* capabilities[] = {"actions", "body", "persistence", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "qv-test-notifications", "Quorvel", "1", "1.2"));
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedNotification> recorded_;
  std::vector<std::uint32_t> closed_by_calls_;
  std::uint32_t last_id_ = 0;
};

Result<std::unique_ptr<NotificationServer>, std::string> NotificationServer::start(
    const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  if (auto started = impl->start(bus_address); !started) return unexpected(started.error());
  return std::unique_ptr<NotificationServer>(new NotificationServer(std::move(impl)));
}

NotificationServer::NotificationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NotificationServer::~NotificationServer() = default;

std::vector<RecordedNotification> NotificationServer::notifications() const {
  return impl_->notifications();
}

bool NotificationServer::wait_for_notifications(std::size_t count,
                                                std::chrono::milliseconds time_out) const {
  return impl_->wait_for(count, time_out);
}

void NotificationServer::invoke_action(std::uint32_t id, const std::string& action) {
  impl_->emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

void NotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  impl_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

std::vector<std::uint32_t> NotificationServer::closed_by_calls() const {
  return impl_->closed_by_calls();
}

}  // namespace qv::notification_server
