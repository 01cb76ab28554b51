/*
 * Plays the panel's side of the tray protocol against a real Tray, over a private D-Bus daemon
 * that each fixture test starts and stops. A MenuModel is filled and handed to a Tray, the watcher
 * sees the item register, and the tests then read the menu layout and send clicks over D-Bus as a
 * panel would. Tray and panel share one process and one main loop, so every wait has to spin that
 * loop. The remaining tests start the tray with no panel or no bus and look for its warning in the
 * log.
 */
#include "qv/webview/gtk/tray.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.hpp"
#include "main_loop.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_session/status_notifier_watcher.hpp"

namespace qv::webview::gtk {
namespace {

using namespace std::chrono_literals;

using test::spin_until;

// A panel's view of the session: a private bus with a StatusNotifierWatcher of our own, on a
// connection apart from the one the tray uses.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With --nofork the spawned process is the daemon itself, so the pid kept in daemon_ is the
    // one TearDown has to signal and reap.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(
        nullptr, const_cast<char**>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        &daemon_, nullptr, &out, nullptr, &error))
        << (error ? error->message : "");
    std::string address;
    // The daemon keeps its end of the pipe open while it runs, so reading to the end of the file
    // would hang. The loop takes one byte at a time and stops at the newline; a daemon that dies
    // early gives an empty address, which the check below catches.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus started beside ours
    // Both variables are set before GTK starts and before a tray is made, because a bus connection
    // looks up its address when it is opened.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    address_ = address;
    if (with_panel_) start_panel();
  }

  // Connects the panel and makes it the StatusNotifierWatcher.
  void start_panel() {
    watcher_ = desktop_session::StatusNotifierWatcher::connect(address_);
    ASSERT_NE(watcher_, nullptr);
    // The bus grants the watcher's name through the main loop, so the connection alone does not
    // mean that a tray can find the panel yet.
    ASSERT_TRUE(spin_until([&] { return watcher_->owned(); }));
  }

  // Waits until the tray's item has registered with the panel.
  bool item_registered() {
    return spin_until([&] { return !watcher_->items().empty(); });
  }

  // The session has a bus but nothing that shows status icons.
  bool with_panel_ = true;

  void TearDown() override {
    // The panel's connection goes first, while its bus is still running.
    watcher_.reset();
    // TearDown runs even when SetUp failed. daemon_ is then still 0, and kill with pid 0 would
    // signal the whole process group of the test.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  // Calls a method of the tray's process from the panel's connection.
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters) {
    // Stays null when the call fails, since the callback drops the error. Otherwise the caller
    // owns the reply and has to release it.
    GVariant* reply = nullptr;
    bool done = false;
    struct Wait {
      GVariant** reply;
      bool* done;
    } wait{&reply, &done};
    // The call is asynchronous because the tray answers from this same main loop: a blocking call
    // would keep it from ever replying. Its timeout of 5 s is shorter than the 15 s of spin_until,
    // so the callback has run before `wait` leaves the stack. The item is the first one
    // registered, so item_registered() must have succeeded before. Floating `parameters` are taken
    // over by the call.
    g_dbus_connection_call(
        watcher_->connection(), watcher_->items().front().bus_name.c_str(), path.c_str(), interface,
        method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto& w = *static_cast<Wait*>(data);
          *w.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *w.done = true;
        },
        &wait);
    EXPECT_TRUE(spin_until([&] { return done; }));
    return reply;
  }

  // The object path of the item's menu.
  std::string menu_path(const std::string& item_path) {
    GVariant* property = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    // An empty path tells the caller that the property could not be read.
    if (property == nullptr) return {};
    GVariant* boxed = nullptr;
    g_variant_get(property, "(v)", &boxed);
    // The string belongs to `boxed`, so it is copied before the reference is dropped.
    std::string path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(property);
    return path;
  }

  GPid daemon_ = 0;
  std::string address_;
  std::unique_ptr<desktop_session::StatusNotifierWatcher> watcher_;
};

// One menu entry as a panel sees it. The initial values stand when the reply leaves a property
// out: an entry is enabled unless told otherwise, and a toggle of -1 means that it has no check
// mark state.
struct Shown {
  std::string label;
  std::string shortcut;  // the first key combination, parts joined by "+"
  bool enabled = true;
  int toggle = -1;
  int id = 0;
};

// Turns a GetLayout reply into the root's direct children, in menu order. The reply is a revision
// followed by the root item, and an item is its id, its properties and its children, hence child 1
// and then child 2. Deeper submenus are not read. The caller keeps its reference to `layout`.
std::vector<Shown> read_layout(GVariant* layout) {
  std::vector<Shown> shown;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children come boxed in a variant each, which has to be opened before the item's tuple can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    Shown item;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &item.id, &properties, nullptr);
    const char* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) item.label = label;
    // GLib writes a gboolean, which is as wide as an int, so the value goes through a local
    // instead of straight into the bool field.
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) item.enabled = enabled;
    gint32 toggle = -1;
    if (g_variant_lookup(properties, "toggle-state", "i", &toggle)) item.toggle = toggle;
    // A shortcut is a list of combinations, each a list of keys. Only the first is taken:
    // [["Control", "q"]] becomes "Control+q".
    if (GVariant* keys = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
      if (g_variant_n_children(keys) > 0) {
        GVariant* first = g_variant_get_child_value(keys, 0);
        gsize count = 0;
        const gchar** parts = g_variant_get_strv(first, &count);
        for (gsize k = 0; k < count; ++k) {
          item.shortcut += (k == 0 ? "" : "+") + std::string(parts[k]);
        }
        // Only the array is freed; the strings in it still belong to `first`.
        g_free(parts);
        g_variant_unref(first);
      }
      g_variant_unref(keys);
    }
    const char* type = nullptr;
    // A separator is recognised by its type, and gets a label that the tests can compare.
    if (g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator") {
      item.label = "---";
    }
    shown.push_back(item);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return shown;
}

MenuItem item(MenuItem::Kind kind, std::string id, std::string label, bool enabled = true,
              bool checked = false) {
  MenuItem m;
  m.kind = kind;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  m.checked = checked;
  return m;
}

TEST_F(TrayTest, APanelReadsTheMenuAndItsClicksReachTheModel) {
  std::vector<std::string> clicks;
  // The model and `clicks` are declared before the tray, so they are still there while the tray is
  // being destroyed.
  MenuModel model([&](std::string_view id) { clicks.emplace_back(id); });
  auto sign_out = item(MenuItem::Kind::action, "sign-out", "Sign out", false);
  sign_out.accelerator = "Ctrl+Q";
  model.replace({item(MenuItem::Kind::action, "connect", "Connect"), separator(),
                 item(MenuItem::Kind::check, "kill-switch", "Kill switch", true, true), sign_out});
  Tray tray("qv-tray-test", ICON, "Quorvel VPN", model);
  ASSERT_TRUE(item_registered()) << "the tray never registered";
  const std::string item_path = watcher_->items().front().path;

  GVariant* menu_property = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_property, nullptr);
  GVariant* boxed = nullptr;
  g_variant_get(menu_property, "(v)", &boxed);
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu_property);

  auto layout = [&] {
    // Asks for everything below the root: parent 0, depth -1 for no limit, and an empty name list
    // for all properties.
    GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_NE(reply, nullptr);
    auto shown = reply ? read_layout(reply) : std::vector<Shown>{};
    if (reply) g_variant_unref(reply);
    return shown;
  };
  auto shown = layout();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].label, "Connect");
  EXPECT_EQ(shown[1].label, "---");
  EXPECT_EQ(shown[2].label, "Kill switch");
  EXPECT_EQ(shown[2].toggle, 1);
  EXPECT_EQ(shown[3].label, "Sign out");
  EXPECT_FALSE(shown[3].enabled);
  // The model's "Ctrl+Q" reaches the panel in the menu protocol's own key names.
  EXPECT_EQ(shown[3].shortcut, "Control+q");
  EXPECT_EQ(shown[0].shortcut, "");

  // The click names the entry by the id from the layout just read, not by the model's "connect";
  // the tray has to map one to the other.
  GVariant* clicked =
      call(menu_path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", shown[0].id, "clicked", g_variant_new_int32(0), 0u));
  if (clicked) g_variant_unref(clicked);
  // The answer to the event can come before the model hears of the click, so the click is waited
  // for separately.
  EXPECT_TRUE(spin_until([&] { return !clicks.empty(); }));
  EXPECT_THAT(clicks, ::testing::ElementsAre("connect"));

  model.replace({item(MenuItem::Kind::action, "disconnect", "Disconnect")});
  tray.refresh();
  // The layout is asked for again and again, because the rebuilt menu may take some turns of the
  // loop to appear.
  ASSERT_TRUE(spin_until([&] {
    auto now = layout();
    return now.size() == 1 && now[0].label == "Disconnect";
  }));
}

// A click the panel had answered reaches the model even when the menu is rebuilt before the click
// is handed on: the panel never sends it again. The rebuild comes after a varying number of turns
// of the loop, so that some rounds fall between the answer and the delivery.
TEST_F(TrayTest, AnAnsweredClickSurvivesARebuild) {
  std::vector<std::string> clicks;
  MenuModel model([&](std::string_view id) { clicks.emplace_back(id); });
  model.replace({item(MenuItem::Kind::action, "quit", "Quit")});
  Tray tray("qv-tray-test", ICON, "Quorvel VPN", model);
  ASSERT_TRUE(item_registered()) << "the tray never registered";
  const auto path = menu_path(watcher_->items().front().path);
  std::size_t answered = 0;
  for (int round = 0; round < 40; ++round) {
    // The layout is read anew in each round, since the previous refresh may have given the entry
    // another id.
    GVariant* layout = call(path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    const auto shown = read_layout(layout);
    g_variant_unref(layout);
    ASSERT_EQ(shown.size(), 1u);
    struct Answer {
      bool done = false;
      bool accepted = false;
    } answer;
    // Sent without waiting, unlike call(), so that the refresh below can fall at a chosen moment
    // while the click is on its way.
    g_dbus_connection_call(
        watcher_->connection(), watcher_->items().front().bus_name.c_str(), path.c_str(),
        "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", shown[0].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          auto& a = *static_cast<Answer*>(data);
          a.done = true;
          a.accepted = reply != nullptr;
          if (reply != nullptr) g_variant_unref(reply);
        },
        &answer);
    // Varies both the number of turns (0 to 7) and the pause before each (0 to 1200 microseconds).
    // Round 19, for example, makes 3 turns with 600 microseconds before each.
    for (int turn = 0; turn < round % 8; ++turn) {
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (round / 8)));
      g_main_context_iteration(nullptr, FALSE);
    }
    tray.refresh();
    ASSERT_TRUE(spin_until([&] { return answer.done; }));
    // A refused click (an entry of the replaced menu) is the panel's to send again.
    if (answer.accepted) ++answered;
    // The result is not checked here: a lost click leaves the counts apart, and the comparison
    // after the loop reports it.
    spin_until([&] { return clicks.size() == answered; }, 1s);
  }
  // Without this, a run in which every click was refused would pass as 0 == 0.
  EXPECT_GT(answered, 0u);
  EXPECT_EQ(clicks.size(), answered);
}

class TrayWithoutPanelTest : public TrayTest {
 protected:
  // The flag is cleared in the constructor because SetUp, which reads it, runs after that.
  TrayWithoutPanelTest() { with_panel_ = false; }
};

// Tells whether a warning with this beginning and the common ending was logged. The middle is left
// open, as it may carry an error text that differs between systems.
bool warned(const base::log::Capture& log, std::string_view start) {
  const auto records = log.records();
  return std::ranges::any_of(records, [&](const base::log::Record& r) {
    return r.level == base::log::Level::warn && r.target == "qv_webview" &&
           r.message.starts_with(start) && r.message.ends_with("; the menu-bar icon is not shown");
  });
}

// Without a panel the tray warns and the app goes on: the menu still refreshes, and a panel that
// starts later still finds the item.
TEST_F(TrayWithoutPanelTest, WarnsAndRegistersWithAPanelThatStartsLater) {
  MenuModel model([](std::string_view) {});
  model.replace({item(MenuItem::Kind::action, "connect", "Connect")});
  // Capturing starts before the tray is made, because the warning is expected as soon as the
  // constructor returns.
  base::log::Capture log;
  Tray tray("qv-tray-test", ICON, "Quorvel VPN", model);
  EXPECT_TRUE(warned(log, "tray: no panel on the session bus shows status icons"));
  tray.refresh();
  start_panel();
  EXPECT_TRUE(item_registered()) << "the tray never registered";
}

// Without a session bus at all: a warning, no crash, and the menu can still be refreshed.
TEST(TrayWithoutSessionBus, OnlyWarns) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  MenuModel model([](std::string_view) {});
  model.replace({item(MenuItem::Kind::action, "connect", "Connect")});
  base::log::Capture log;
  {
    // The inner scope makes the tray's destructor run without a bus as well, before the log is
    // read.
    Tray tray("qv-tray-test", ICON, "Quorvel VPN", model);
    tray.refresh();
  }
  EXPECT_TRUE(warned(log, "tray: no session bus ("));
}

}  // namespace
}  // namespace qv::webview::gtk
