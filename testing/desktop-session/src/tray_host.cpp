/*
 * Plays the host's side of a tray: finds a registered status item over D-Bus, keeps copies of its
 * menu and properties up to date, and clicks its entries. The bus connection is used on a GLib
 * thread, whose callbacks write the copies under a mutex; callers read them on their own threads
 * and wait by polling. attach() hands out a host only after both first readings, and the getters
 * rely on that. Calls that wait for an answer must not be made on the GLib thread, as that thread
 * delivers the answer.
 */
#include "qv/desktop_session/tray_host.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <mutex>
#include <thread>

#include "bus_connection.hpp"
#include "qv/desktop_session/glib_thread.hpp"

namespace qv::desktop_session {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// "_" marks the next letter as the mnemonic; "__" is a plain "_".
std::string without_mnemonics(std::string_view text) {
  // "_Save__as" gives "Save_as"; a lone "_" at the end is dropped.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '_') {
      out += '_';
      // Steps over the second "_", which would otherwise count as a marker of its own.
      ++i;
    }
  }
  return out;
}

// Gives an empty string when the property is missing or is not a string. "&s" only borrows the
// text from the dictionary; the returned string is a copy that outlives it.
std::string text_property(GVariant* properties, const char* name) {
  const char* value = nullptr;
  if (g_variant_lookup(properties, name, "&s", &value)) return value;
  return {};
}

// The property is a list of key combinations, each a list of key names. The first combination
// alone is used: [["Control", "q"]] gives "Control+q", and an empty list gives "".
std::string first_shortcut(GVariant* properties) {
  std::string out;
  GVariant* keys = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"));
  if (keys == nullptr) return out;
  if (g_variant_n_children(keys) > 0) {
    GVariant* first = g_variant_get_child_value(keys, 0);
    gsize count = 0;
    const gchar** parts = g_variant_get_strv(first, &count);
    for (gsize k = 0; k < count; ++k) out += (k == 0 ? "" : "+") + std::string(parts[k]);
    // Frees the array alone; the strings in it belong to `first`, so they are copied before that
    // is released.
    g_free(parts);
    g_variant_unref(first);
  }
  g_variant_unref(keys);
  return out;
}

// One node "(ia{sv}av)" of a layout, with its children; the defaults are the protocol's.
TrayEntry read_entry(GVariant* node) {
  TrayEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // "@" hands out new references to the two containers, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
  entry.separator = text_property(properties, "type") == "separator";
  entry.label = without_mnemonics(text_property(properties, "label"));
  // A lookup that fails leaves `flag` alone and the entry keeps its default, so only properties
  // that were sent change anything.
  gboolean flag = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
  flag = TRUE;
  if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
  entry.toggle_type = text_property(properties, "toggle-type");
  gint32 toggle = -1;
  if (g_variant_lookup(properties, "toggle-state", "i", &toggle)) entry.toggle_state = toggle;
  entry.shortcut = first_shortcut(properties);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive wrapped in variants. One whose content is not a node is left out, as reading
    // it with the node format would be an error.
    GVariant* child = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) {
      entry.children.push_back(read_entry(child));
    }
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(properties);
  return entry;
}

// Takes the whole answer of GetAll, "(a{sv})", and reads the dictionary inside it.
TrayItemInfo read_info(GVariant* all) {
  TrayItemInfo info;
  GVariant* properties = g_variant_get_child_value(all, 0);
  info.title = text_property(properties, "Title");
  info.icon_name = text_property(properties, "IconName");
  info.status = text_property(properties, "Status");
  if (GVariant* tip =
          g_variant_lookup_value(properties, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const char* title = nullptr;
    // Index 2 is the third field of "(sa(iiay)ss)", the title, after the icon name and the icon
    // pixels.
    g_variant_get_child(tip, 2, "&s", &title);
    info.tooltip = title;
    g_variant_unref(tip);
  }
  g_variant_unref(properties);
  return info;
}

// An answer to a call made on the host's thread, waited for on the caller's.
struct Pending {
  std::mutex mutex;
  bool done = false;
  // Null after a failed call, with the reason in `error`; otherwise a reference that call() passes
  // on to its caller.
  GVariant* reply = nullptr;
  std::string error;
};

}  // namespace

// What the host's thread and the callers share. The bus name and the two paths are set in attach()
// before the signals are followed and do not change afterwards, so they are read without the lock.
struct TrayHost::State {
  Options options;
  GDBusConnection* connection = nullptr;
  // Passed to each call made here, so the destructor can end those still under way.
  GCancellable* cancellable = g_cancellable_new();
  std::string bus_name;
  std::string item_path;
  std::string menu_path;
  std::vector<guint> subscriptions;

  // Guards the readings and counters below, except menu_reads, which is touched only on the host's
  // thread.
  mutable std::mutex mutex;
  // Empty until the first answer; a failed later reading leaves the last good one in place.
  std::optional<TrayEntry> menu;
  std::optional<TrayItemInfo> info;
  std::uint64_t updates = 0;
  std::uint64_t menu_reads = 0;  // readings asked for; an older answer never replaces a newer
  std::uint64_t menu_applied = 0;

  // Last: destroyed first, so no callback runs once the rest is going.
  GlibThread thread;

  // The connection is taken down on its own thread, so no callback is running meanwhile. It is
  // null when attach() could not connect.
  ~State() {
    thread.run([this] {
      g_cancellable_cancel(cancellable);
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
      if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      }
    });
    g_object_unref(cancellable);
  }

  // Waits until `done` holds, giving the caller's loop its turns; false after `bound`.
  template <class Done>
  bool wait(Done done, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // bound of 0. A condition that blocks can overrun the bound, since the clock is read only
    // between tests.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Runs on the waiting thread, with none of the host's locks held.
      if (options.while_waiting) options.while_waiting();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Calls a method on the host's thread and waits for its answer (to be unreffed).
  world::Result<GVariant*> call(const std::string& destination, const std::string& path,
                                const char* interface, const char* method, GVariant* parameters,
                                std::chrono::milliseconds bound = 10s) {
    auto pending = std::make_shared<Pending>();
    // g_variant_new() returns a floating reference, which the bus call would consume. Taking it
    // over here keeps the parameters until the unref below.
    g_variant_ref_sink(parameters);
    // This only starts the call. The lambda may capture locals by reference because run() returns
    // after it has finished; the reply callback comes later and gets a shared pointer of its own.
    thread.run([&] {
      g_dbus_connection_call(
          connection, destination.c_str(), path.c_str(), interface, method, parameters, nullptr,
          G_DBUS_CALL_FLAGS_NONE, static_cast<int>(bound.count()), cancellable,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Frees the heap-allocated shared pointer on leaving. Declared before the lock, it is
            // destroyed after it, so the mutex is unlocked before the last reference to it can go.
            std::unique_ptr<std::shared_ptr<Pending>> owner(
                static_cast<std::shared_ptr<Pending>*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            std::lock_guard lock((*owner)->mutex);
            (*owner)->reply = reply;
            if (error != nullptr) {
              (*owner)->error = error->message;
              g_error_free(error);
            }
            (*owner)->done = true;
          },
          new std::shared_ptr<Pending>(pending));
    });
    g_variant_unref(parameters);
    // GDBus itself gives up after `bound`, and the extra 5 s leave room for that error to arrive:
    // with a bound of 2 s, this wait ends after about 7 s at the latest.
    wait(
        [&] {
          std::lock_guard lock(pending->mutex);
          return pending->done;
        },
        bound + 5s);
    std::lock_guard lock(pending->mutex);
    if (!pending->done) return std::unexpected(fmt::format("{}.{}: no answer", interface, method));
    if (pending->reply == nullptr) {
      return std::unexpected(fmt::format("{}.{}: {}", interface, method, pending->error));
    }
    // The caller now owns this reference and must release it.
    return pending->reply;
  }

  // Asks for the whole menu; the answer becomes the newest reading. On the host's thread.
  void read_menu() {
    // Numbered when asked for, not when answered, so that the callback can tell which reading is
    // newer.
    const std::uint64_t number = ++menu_reads;
    struct Read {
      State* state;
      std::uint64_t number;
    };
    // Asks from the root entry 0, with depth -1 for all levels and an empty list for all
    // properties.
    g_dbus_connection_call(
        connection, bus_name.c_str(), menu_path.c_str(), kMenuInterface, "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Read> read(static_cast<Read*>(data));
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply == nullptr) return;  // cancelled, or the item is gone
          // Child 0 of the answer is the layout's revision, child 1 its root node.
          GVariant* root = g_variant_get_child_value(reply, 1);
          // Decoded before the lock is taken, so readers are not held up by a large menu.
          TrayEntry menu = read_entry(root);
          g_variant_unref(root);
          g_variant_unref(reply);
          auto& state = *read->state;
          std::lock_guard lock(state.mutex);
          // If readings 4 and 5 are under way and 5 answers first, menu_applied is 5 and the late
          // answer to 4 is dropped here.
          if (read->number < state.menu_applied) return;
          state.menu_applied = read->number;
          state.menu = std::move(menu);
        },
        new Read{this, number});
  }

  // Reads the item's properties anew. On the host's thread.
  void read_info() {
    g_dbus_connection_call(
        connection, bus_name.c_str(), item_path.c_str(), kProperties, "GetAll",
        g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        10000, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply == nullptr) return;
          // The namespace is needed: inside State, the plain name means the member function, which
          // hides the free one.
          auto info = desktop_session::read_info(reply);
          g_variant_unref(reply);
          auto& state = *static_cast<State*>(data);
          std::lock_guard lock(state.mutex);
          state.info = std::move(info);
        },
        this);
  }

  // Follows the menu's and the item's change signals. On the host's thread.
  void follow() {
    // Subscribed without a signal name, so every signal of the interface from this item and path
    // arrives and the callback sorts them. Delivery goes to the main context of the subscribing
    // thread, hence the need to run there.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, bus_name.c_str(), kMenuInterface, nullptr, menu_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
            gpointer data) {
          auto& state = *static_cast<State*>(data);
          const std::string_view name = signal;
          if (name != "LayoutUpdated" && name != "ItemsPropertiesUpdated") return;
          {
            std::lock_guard lock(state.mutex);
            // Counted when the signal comes, before the new layout has been read, so updates() can
            // rise while menu() still gives the old one.
            ++state.updates;
          }
          state.read_menu();
        },
        this, nullptr));
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, bus_name.c_str(), kItemInterface, nullptr, item_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
            gpointer data) {
          // The item's change signals name no new value, so one whose name begins with "New" has
          // all the properties read again.
          if (std::string_view(signal).starts_with("New")) static_cast<State*>(data)->read_info();
        },
        this, nullptr));
  }

  // The items the watcher lists, newest last, as (bus name, path).
  std::vector<std::pair<std::string, std::string>> registered() {
    // A failed call gives an empty list, which attach() treats like a watcher with no items yet
    // and asks again.
    std::vector<std::pair<std::string, std::string>> items;
    auto reply = call(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kProperties, "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
    if (!reply) return items;
    GVariant* boxed = nullptr;
    g_variant_get(*reply, "(v)", &boxed);
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize count = 0;
      const gchar** names = g_variant_get_strv(boxed, &count);
      for (gsize i = 0; i < count; ++i) {
        const std::string_view name = names[i];
        // ":1.42/StatusNotifierItem" splits into ":1.42" and "/StatusNotifierItem". An entry
        // without a slash is a bare bus name and gets the usual path.
        const auto slash = name.find('/');
        if (slash == std::string_view::npos) {
          items.emplace_back(name, "/StatusNotifierItem");
        } else {
          items.emplace_back(name.substr(0, slash), name.substr(slash));
        }
      }
      g_free(names);
    }
    g_variant_unref(boxed);
    g_variant_unref(*reply);
    return items;
  }

  // The menu path of a registered item that answers; none when it does not.
  std::optional<std::string> menu_of(const std::string& name, const std::string& path) {
    // The bound is short because attach() asks the items one after another, and one that does not
    // answer holds up the rest.
    auto reply =
        call(name, path, kProperties, "Get", g_variant_new("(ss)", kItemInterface, "Menu"), 2s);
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(*reply, "(v)", &boxed);
    std::optional<std::string> menu;
    // A property of another type counts as no menu.
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
      menu = g_variant_get_string(boxed, nullptr);
    }
    g_variant_unref(boxed);
    g_variant_unref(*reply);
    return menu;
  }
};

TrayHost::TrayHost(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrayHost::~TrayHost() = default;

// Connects, looks for an item, follows its signals and waits for the first readings. On failure
// the local State goes out of scope and takes the connection and thread with it. `bound` applies
// to the search and to the first readings separately, so both together may take about twice as
// long.
world::Result<std::unique_ptr<TrayHost>> TrayHost::attach(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  // Connected on the host's thread, where the connection is also used and closed.
  state->thread.run([&] { state->connection = connect_bus(state->options.bus_address); });
  if (state->connection == nullptr) {
    return std::unexpected("cannot connect to the bus at " + state->options.bus_address);
  }
  const auto bound = state->options.bound;
  // The newest registration whose item answers.
  const bool found = state->wait(
      [&] {
        auto items = state->registered();
        // From the newest back, since the list may still hold items that no longer answer.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
          if (auto menu = state->menu_of(it->first, it->second)) {
            state->bus_name = it->first;
            state->item_path = it->second;
            state->menu_path = *menu;
            return true;
          }
        }
        // Added to the 1 ms of wait(), so the watcher is not asked without pause.
        std::this_thread::sleep_for(20ms);
        return false;
      },
      bound);
  if (!found) return std::unexpected("no status item registered with the watcher");
  state->thread.run([&] {
    // Follows before it reads: a change made during the first reading then brings a signal and
    // another reading, where the other order could miss it.
    state->follow();
    state->read_menu();
    state->read_info();
  });
  const bool read = state->wait(
      [&] {
        std::lock_guard lock(state->mutex);
        return state->menu.has_value() && state->info.has_value();
      },
      bound);
  if (!read) return std::unexpected("the status item's menu or properties could not be read");
  return std::unique_ptr<TrayHost>(new TrayHost(std::move(state)));
}

const std::string& TrayHost::bus_name() const {
  return state_->bus_name;
}
const std::string& TrayHost::item_path() const {
  return state_->item_path;
}

// Returns a copy, so the caller can keep it while the thread puts a newer menu in place. The
// optional is full from attach() on.
TrayEntry TrayHost::menu() const {
  std::lock_guard lock(state_->mutex);
  return *state_->menu;
}

TrayItemInfo TrayHost::info() const {
  std::lock_guard lock(state_->mutex);
  return *state_->info;
}

std::uint64_t TrayHost::updates() const {
  std::lock_guard lock(state_->mutex);
  return state_->updates;
}

std::optional<TrayEntry> TrayHost::wait_for(const std::function<bool(const TrayEntry&)>& accept,
                                            std::chrono::milliseconds bound) const {
  std::optional<TrayEntry> seen;
  // The result of wait() is not needed: `seen` stays empty when the time runs out.
  state_->wait(
      [&] {
        auto menu = this->menu();
        // `accept` sees a copy and is called without the lock, so it may use the host's getters
        // itself. What is returned is the very menu it accepted, not one read later.
        if (!accept(menu)) return false;
        seen = std::move(menu);
        return true;
      },
      bound);
  return seen;
}

std::optional<TrayEntry> TrayHost::wait_for_label(std::string_view label,
                                                  std::chrono::milliseconds bound) const {
  // find() also looks into submenus, and the label must be given without mnemonic marks.
  return wait_for([&](const TrayEntry& menu) { return menu.find(label) != nullptr; }, bound);
}

std::optional<TrayItemInfo> TrayHost::wait_for_info(
    const std::function<bool(const TrayItemInfo&)>& accept, std::chrono::milliseconds bound) const {
  std::optional<TrayItemInfo> seen;
  state_->wait(
      [&] {
        auto info = this->info();
        if (!accept(info)) return false;
        seen = std::move(info);
        return true;
      },
      bound);
  return seen;
}

// Success means that the item answered the call, not that what the click sets off has finished.
world::Result<void> TrayHost::click(std::int32_t id) const {
  // The last argument is a time in milliseconds, cut to 32 bits: 5000000 microseconds on the
  // monotonic clock become 5000.
  auto reply = state_->call(state_->bus_name, state_->menu_path, kMenuInterface, "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0),
                                          static_cast<guint32>(g_get_monotonic_time() / 1000)));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

world::Result<void> TrayHost::click(const std::vector<std::string>& labels) const {
  // Identifiers change with every rebuild: read the layout afresh for each try, and try again
  // when a rebuild came between the reading and the click.
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Asked for directly, as the copy that menu() gives may be behind the item by a signal or a
    // reading.
    auto reply = state_->call(state_->bus_name, state_->menu_path, kMenuInterface, "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return std::unexpected(reply.error());
    GVariant* root = g_variant_get_child_value(*reply, 1);
    const TrayEntry menu = read_entry(root);
    g_variant_unref(root);
    g_variant_unref(*reply);
    const TrayEntry* entry = menu.at(labels);
    // A path that is not there ends the search at once, without another try; the error shows the
    // menu as it was read.
    if (entry == nullptr) {
      std::string path;
      for (const auto& label : labels) path += (path.empty() ? "" : " > ") + label;
      return std::unexpected(
          fmt::format("no entry \"{}\" in the menu:\n{}", path, menu.describe()));
    }
    auto clicked = click(entry->id);
    if (clicked) return clicked;
    // Only a failed click leads to another try. After the third, the last error is returned.
    failure = clicked.error();
  }
  return std::unexpected(failure);
}

}  // namespace qv::desktop_session
