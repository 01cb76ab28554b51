/*
 * Shows the update window with GTK, as a plain message or as an offer to install now or later.
 * Each public show method ends in the same builder, which closes the previous window first, so one
 * object has at most one window. The offer's callbacks are stored before the window is built and
 * run only after it has closed. The signal handlers hold a bare pointer to the object, so it must
 * stay at its address while the window is open.
 */
#include "window.hpp"

#include <gtk/gtk.h>

namespace qv::update {
namespace {

constexpr const char* kTitle = "Software Update";

GtkWidget* label(const std::string& text, bool heading) {
  GtkWidget* widget = gtk_label_new(nullptr);
  if (heading) {
    // The escaping lets a product name such as "A & B" appear as written instead of breaking the
    // markup.
    gchar* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
    gtk_label_set_markup(GTK_LABEL(widget), markup);
    g_free(markup);
  } else {
    gtk_label_set_text(GTK_LABEL(widget), text.c_str());
  }
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  return widget;
}

}  // namespace

UpdateWindow::~UpdateWindow() {
  close();
}

void UpdateWindow::show_up_to_date(const std::string& version) {
  show("You're up to date!", product_ + " " + version + " is the newest version available.", false);
}

void UpdateWindow::show_failure(const std::string& text) {
  show("The update check failed.", text, false);
}

void UpdateWindow::show_available(const std::string& version, std::function<void()> install_now,
                                  std::function<void()> later) {
  install_now_ = std::move(install_now);
  later_ = std::move(later);
  show("A new version of " + product_ + " is available!",
       product_ + " " + version + " is ready to be installed.", true);
}

void UpdateWindow::close() {
  if (window_ == nullptr) return;
  auto* window = static_cast<GtkWidget*>(window_);
  // Cleared before the destruction, so a nested call to close returns at once.
  window_ = nullptr;
  // Removes the handlers on the window itself that were connected with this object as their data.
  g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_widget_destroy(window);
}

void UpdateWindow::show(const std::string& heading, const std::string& text, bool offer) {
  close();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, -1);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  gtk_box_pack_start(GTK_BOX(box), label(heading, true), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label(text, false), FALSE, FALSE, 0);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  // Buttons are packed from the end, so the first one added sits outermost.
  auto add_button = [&](const char* text, void (*on_click)(GtkButton*, gpointer)) {
    GtkWidget* button = gtk_button_new_with_label(text);
    g_signal_connect(button, "clicked", G_CALLBACK(on_click), this);
    gtk_box_pack_end(GTK_BOX(buttons), button, FALSE, FALSE, 0);
    return button;
  };
  GtkWidget* install = nullptr;
  if (offer) {
    install = add_button("Install and Relaunch", [](GtkButton*, gpointer self) {
      auto* me = static_cast<UpdateWindow*>(self);
      // The callback moves to a local before the window closes. It may then open another window or
      // destroy this object, since nothing here touches the object after the call.
      auto run = std::move(me->install_now_);
      me->later_ = nullptr;
      me->close();
      if (run) run();
    });
    add_button("Later", [](GtkButton*, gpointer self) {
      auto* me = static_cast<UpdateWindow*>(self);
      auto run = std::move(me->later_);
      me->install_now_ = nullptr;
      me->close();
      if (run) run();
    });
    // GTK accepts a widget as the window's default only once it can be a default.
    gtk_widget_set_can_default(install, TRUE);
    gtk_window_set_default(GTK_WINDOW(window), install);
  } else {
    add_button("OK", [](GtkButton*, gpointer self) { static_cast<UpdateWindow*>(self)->close(); });
  }
  // Closing the window by its frame counts as "Later".
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<UpdateWindow*>(self);
                     auto run = std::move(me->later_);
                     me->install_now_ = nullptr;
                     me->close();
                     if (run) run();
                     // TRUE stops GTK's own handling, which would destroy a window that close has
                     // already destroyed.
                     return TRUE;
                   }),
                   this);
  // The box joins the window before the focus is set, so the button is already inside the window
  // that focuses it.
  gtk_container_add(GTK_CONTAINER(window), box);
  // The default button has the keyboard's focus, so Return installs rather than "Later".
  if (install != nullptr) gtk_window_set_focus(GTK_WINDOW(window), install);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace qv::update
