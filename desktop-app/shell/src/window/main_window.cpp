/*
 * Opens the main window, shows it when its page is ready and keeps the taskbar entry in step with
 * it. open_main_window and leave_taskbar can be called from other threads: they post to the main
 * thread and look up the app and the window there. A new window gets its background and page hooks
 * at creation; window_ready shows it, or a timer does if that call does not come.
 */
#include "qv/desktop_shell/main_window.hpp"

#include <gtk/gtk.h>

#include <asio/steady_timer.hpp>
#include <memory>

#include "qv/base/log.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/page_policy.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;
constexpr std::string_view kWindowLog = "qv_desktop::window";

void open_in_browser(Shell& shell, std::string_view url) {
  if (!shell.options().open_url) return;
  if (auto opened = shell.options().open_url(url); !opened) {
    base::log::warn(kWindowLog, "opening a page in the browser: {}", opened.error());
  }
}

gtk::PageHooks page_hooks(Shell& shell) {
  // The three hooks share one policy, so the app page it remembers serves the whole life of the
  // window. The shared pointer keeps it alive as long as one of the hooks exists.
  auto policy =
      std::make_shared<PagePolicy>([&shell](std::string_view url) { open_in_browser(shell, url); });
  return {
      .navigation = [policy](std::string_view url) { return policy->allows_navigation(url); },
      .new_window = [policy](std::string_view url) { policy->new_window(url); },
      .page_load_started =
          [policy, &shell](std::string_view url) {
            auto back = policy->page_load_started(url);
            if (!back) return;
            // Not from inside the web view's own load signal.
            gtk::App::post_to_main([&shell, back = std::move(*back)] {
              // Looked up again by name because the window may have closed between the load signal
              // and this post.
              auto* window = shell.app() != nullptr ? shell.app()->window(kMainWindow) : nullptr;
              if (window == nullptr) {
                base::log::warn(kWindowLog, "returning to the app page: {}", "the window has gone");
                return;
              }
              window->navigate(back);
            });
          },
  };
}

// Shows the window after kReadyWait when the page never said it was ready.
void start_ready_wait(Shell& shell) {
  auto timer = std::make_shared<asio::steady_timer>(shell.runtime().executor(), kReadyWait);
  // The handler holds the timer itself. Without that capture the timer would be destroyed when
  // this function returns, which cancels the wait.
  timer->async_wait([timer, &shell](std::error_code error) {
    if (error) return;
    // The handler runs on the runtime's executor, while GTK calls belong on the main thread.
    gtk::App::post_to_main([&shell] {
      auto* window = shell.app() != nullptr ? shell.app()->window(kMainWindow) : nullptr;
      // Nothing is left to do if window_ready has already shown the window or it was closed
      // meanwhile.
      if (window == nullptr || window->visible()) return;
      base::log::warn(kWindowLog, "the window never said it was ready: shown anyway");
      show_and_focus(*window);
    });
  });
}

void open_on_main(Shell& shell) {
  auto* app = shell.app();
  if (app == nullptr) return;
  base::log::info(kWindowLog, "Dock icon: on (window)");
  shell.set_in_taskbar(true);
  // An existing window is brought back and keeps its page and size; the code below is for a new
  // one.
  if (auto* window = app->window(kMainWindow)) {
    window->unminimize();
    show_and_focus(*window);
    return;
  }
  gtk::WindowOptions options{
      .background = theme_background(saved_theme(shell.data_folder())),
      .hooks = page_hooks(shell),
  };
  auto* window = app->create_window(kMainWindow, {}, std::move(options));
  if (window == nullptr) fail("the app's configuration has no window \"main\"");
  if (auto area = window->monitor_work_area()) {
    const auto own = window->size();
    // A 1000x800 window on a 1280x800 work area has limits of 1177.6 and 736, so it becomes
    // 1000x736. center gets this target and not a new reading of the size, which may lag behind
    // the resize.
    const auto target = clamped_size(own, {area->width, area->height});
    if (target != own) window->resize(target);
    window->center(target);
  }
  start_ready_wait(shell);
}

}  // namespace

void open_main_window(Shell& shell) {
  gtk::App::post_to_main([&shell] { open_on_main(shell); });
}

void leave_taskbar(Shell& shell) {
  gtk::App::post_to_main([&shell] {
    auto* app = shell.app();
    // The window may have been opened again before this post runs; the taskbar entry then stays.
    if (app == nullptr || app->window(kMainWindow) != nullptr) return;
    base::log::info(kWindowLog, "Dock icon: off (menu bar only)");
    shell.set_in_taskbar(false);
  });
}

void show_and_focus(gtk::Window& window) {
  window.show();
}

bool is_main_window_active(gtk::App& app) {
  auto* window = app.window(kMainWindow);
  if (window == nullptr || !window->visible()) return false;
  auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
  // A window that is not yet realised has no GdkWindow and counts as not minimised; the active
  // test below still applies.
  const bool minimised =
      gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return !minimised && gtk_window_is_active(window->gtk_window()) != FALSE;
}

bool window_ready(gtk::App& app, std::string_view label) {
  auto* window = app.window(label);
  if (window == nullptr) return false;
  // A window already visible is left alone, so a page that reports ready again, say after a
  // reload, does not pull the window forward.
  if (!window->visible()) show_and_focus(*window);
  return true;
}

}  // namespace qv::desktop_shell
