#include "qv/webview/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace qv::webview::gtk {

struct Tray::Impl {
  MenuModel& model;
  AppIndicator* indicator = nullptr;
  bool filling = false;  // set_active while building must not count as a click

  GtkWidget* build(const std::vector<MenuItem>& items) {
    auto* menu = gtk_menu_new();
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
      if (item.kind == MenuItem::Kind::action || item.kind == MenuItem::Kind::check) {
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
    : impl_(new Impl{model}) {
  impl_->indicator =
      app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, title.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  refresh();
}

Tray::~Tray() {
  g_object_unref(impl_->indicator);
}

void Tray::refresh() {
  impl_->filling = true;
  auto* menu = impl_->build(impl_->model.items());
  impl_->filling = false;
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
}

}  // namespace qv::webview::gtk
