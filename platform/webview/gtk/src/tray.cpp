/*
 * Puts a status icon with a menu into the desktop panel and passes clicks on its entries to the
 * menu model. The constructor asks the session bus about a panel, creates the indicator and calls
 * refresh(), which builds a complete new GTK menu from the model's items and hands it to the
 * indicator. Without a session bus the indicator stays null and refresh() returns at once. The
 * signal handlers and the idle callback hold raw pointers to Impl, which also owns the replaced
 * menus until the loop is idle.
 */
#include "qv/webview/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/log.hpp"

namespace qv::webview::gtk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Why no panel can show the item now, or nothing when one can. Without a bus there is nothing to
// show on; without a watcher a panel that starts later still finds the item.
std::optional<std::string> session_problem(bool& has_bus) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Set before either return, because the caller treats the two problems differently: without a
  // bus it creates no indicator, without a watcher it only logs.
  has_bus = bus != nullptr;
  if (bus == nullptr) {
    std::string text = "no session bus (" + std::string(error->message) + ")";
    g_error_free(error);
    return text;
  }
  // Blocks for at most 5000 ms. A failed or timed-out call leaves `reply` null, so `owned` stays
  // FALSE and counts as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  if (!owned) return std::string("no panel on the session bus shows status icons");
  return std::nullopt;
}

// "Ctrl+Q" as GTK writes it ("<Control>q"); empty when a part is not known.
std::string gtk_accelerator(std::string_view text) {
  // Each turn takes one modifier and its plus off the front. "Ctrl+Shift+Q" leaves "Shift+Q" with
  // "<Control>" written, then "Q" with "<Control><Shift>", and the result is "<Control><Shift>q".
  std::string out;
  while (true) {
    const auto plus = text.find('+', 1);
    if (plus == std::string_view::npos) break;
    const auto modifier = text.substr(0, plus);
    if (modifier == "Ctrl") {
      out += "<Control>";
    } else if (modifier == "Shift") {
      out += "<Shift>";
    } else if (modifier == "Alt") {
      out += "<Alt>";
    } else {
      return {};
    }
    text.remove_prefix(plus + 1);
  }
  // GTK's parser knows punctuation keys by name, so the comma has to be spelled out.
  if (text == ",") return out + "comma";
  if (text.size() == 1) {
    // The cast matters: std::tolower is undefined for a negative char.
    return out + static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return out + std::string(text);
}

// Gives the item its shortcut in `group`, where the panel's menu reads it.
void set_accelerator(GtkWidget* widget, GtkAccelGroup* group, const std::string& accelerator) {
  if (accelerator.empty()) return;
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(gtk_accelerator(accelerator).c_str(), &key, &modifiers);
  // An unknown modifier, which made the text empty, and a key name GTK cannot parse both end here
  // with key 0; the item then works without a shortcut.
  if (key == 0) return;
  gtk_widget_add_accelerator(widget, "activate", group, key, modifiers, GTK_ACCEL_VISIBLE);
}

}  // namespace

struct Tray::Impl {
  explicit Impl(MenuModel& menu_model) : model(menu_model) {}

  // A reference, so the model has to outlive the tray.
  MenuModel& model;
  AppIndicator* indicator = nullptr;
  bool filling = false;  // set_active while building must not count as a click
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  // Menus replaced by a refresh. A click the panel sent for one reaches its item only on a later
  // turn of the loop, so each stays until the loop is idle.
  std::vector<GObject*> leaving;
  // Id of the pending idle source, or 0. It keeps a second source from being added and lets the
  // destructor cancel the first.
  guint leaving_source = 0;

  void keep_until_idle(GObject* menu) {
    // The extra reference keeps the menu alive once the indicator has moved on to the next one.
    leaving.push_back(G_OBJECT(g_object_ref(menu)));
    if (leaving_source != 0) return;
    leaving_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer self) -> gboolean {
          auto& impl = *static_cast<Impl*>(self);
          // The source ends with this call, so its id is forgotten; otherwise the destructor would
          // try to remove a source that no longer exists.
          impl.leaving_source = 0;
          impl.release_leaving();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void release_leaving() {
    for (auto* menu : leaving) g_object_unref(menu);
    leaving.clear();
  }

  // Handles one level of items and calls itself for each submenu, so the nesting follows the
  // model's tree. All levels share the one accelerator group.
  GtkWidget* build(const std::vector<MenuItem>& items) {
    auto* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case MenuItem::Kind::submenu:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(item.children));
          break;
        case MenuItem::Kind::action:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind != MenuItem::Kind::separator) {
        set_accelerator(widget, accelerators, item.accelerator);
      }
      if (item.kind == MenuItem::Kind::action || item.kind == MenuItem::Kind::check) {
        // The widget owns a copy of the id and frees it when it goes, so a late click on a
        // replaced menu does not depend on items the model may have changed.
        g_object_set_data_full(G_OBJECT(widget), "qv-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* source, gpointer self) {
                           auto& impl = *static_cast<Impl*>(self);
                           if (impl.filling) return;
                           const auto* id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(source), "qv-item-id"));
                           impl.model.click(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
  }
};

Tray::Tray(const std::string& id, const std::string& icon, const std::string& title,
           MenuModel& model)
    : impl_(std::make_unique<Impl>(model)) {
  bool has_bus = false;
  if (auto problem = session_problem(has_bus)) {
    base::log::warn("qv_webview", "tray: {}; the menu-bar icon is not shown", *problem);
  }
  if (!has_bus) return;
  impl_->indicator =
      app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, title.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  refresh();
}

Tray::~Tray() {
  // The idle callback would use Impl after its end, so it is cancelled first; the menus it would
  // have released are released on the next line.
  if (impl_->leaving_source != 0) g_source_remove(impl_->leaving_source);
  impl_->release_leaving();
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  g_object_unref(impl_->accelerators);
}

void Tray::refresh() {
  if (impl_->indicator == nullptr) return;
  impl_->filling = true;
  auto* menu = impl_->build(impl_->model.items());
  impl_->filling = false;
  // The old menu is referenced before the indicator gets the new one. On the first refresh there
  // may be no old menu, and nothing is kept.
  if (auto* shown = app_indicator_get_menu(impl_->indicator))
    impl_->keep_until_idle(G_OBJECT(shown));
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
}

}  // namespace qv::webview::gtk
