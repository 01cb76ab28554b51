/*
 * Starts the update framework and connects it to the shell, the menus and the update splash.
 * start_updater stores the shell and the language, then posts the real start to the main thread,
 * where the hooks are set before the framework runs. A splash can begin through the framework's
 * hook, by way of the C function at the end, or through splash_for_pending_update; both use the
 * one launcher of the process, which accepts the first request.
 */
#include "qv/desktop_shell/updater.hpp"

#include <glib.h>

#include <atomic>
#include <cstdlib>

#include "qv/base/log.hpp"
#include "qv/desktop_menu/desktop_session.hpp"
#include "qv/desktop_native/native.h"
#include "qv/desktop_native/updater.h"
#include "qv/desktop_native/updater.hpp"
#include "qv/desktop_shell/desktop_setup.hpp"
#include "qv/desktop_shell/language.hpp"
#include "qv/desktop_shell/update_splash.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;
constexpr std::string_view kUpdaterLog = "qv_desktop";

// The shell whose quitting flag the splash entry reads; set once at ready.
std::atomic<Shell*> updating_shell{nullptr};

// Invalid byte sequences are replaced, so the text is valid UTF-8 afterwards. The result belongs
// to GLib's allocator and is released with g_free.
std::string lossy_utf8(const char* text) {
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string copy(valid);
  g_free(valid);
  return copy;
}

// Takes ownership: the C string is freed here and must not be used again by the caller. Null gives
// an empty string.
std::string taken_text(char* text) {
  std::string copy = text != nullptr ? text : "";
  std::free(text);
  return copy;
}

void started(Shell& shell, const std::string& title) {
  // splash_for_pending_update tests this flag before it asks the framework for a pending update.
  shell.updater_started().store(true);
  base::log::info(kUpdaterLog, "updates: {} started ({})", desktop_native::kFrameworkName,
                  taken_text(qv_updater_describe()));
  app_menu_item(title);
  if (auto menu_bar = shell.menu_bar()) {
    gtk::App::post_to_main([menu_bar] { menu_bar->bar->refresh_menu(); });
  }
}

void start_on_main(Shell& shell, const std::string& title) {
  // The hooks go in before the start, so that an event raised while starting already finds them.
  desktop_native::process_updater().set_hooks({
      .splash_begin =
          [](const desktop_native::UpdateVersions& versions) {
            qv_update_splash_begin(versions.display_version.c_str(), versions.version.c_str());
          },
      .quit =
          [&shell] {
            // The exit is posted and so does not run inside the framework's own callback. The app
            // is looked up when the post runs, as it may be gone by then.
            gtk::App::post_to_main([&shell] {
              if (auto* app = shell.app()) app->exit(0);
            });
          },
  });
  switch (qv_updater_start()) {
    case 0:
      started(shell, title);
      break;
    case 1:
      base::log::info(kUpdaterLog,
                      "updates: no {} framework in the app (a development build): no updater",
                      desktop_native::kFrameworkName);
      break;
    case 2:
      base::log::info(kUpdaterLog, "updates: the {} framework did not load: no updater",
                      desktop_native::kFrameworkName);
      break;
    default:
      base::log::info(kUpdaterLog, "updates: the {} framework's controller is missing: no updater",
                      desktop_native::kFrameworkName);
      break;
  }
}

}  // namespace

void start_updater(Shell& shell) {
  updating_shell.store(&shell);
  const std::string language = app_language(std::nullopt);
  set_current_language(language);
  // A copy of the title goes into the posted lambda, because this function returns before the
  // lambda need have run.
  const std::string title(check_for_updates_title(language));
  gtk::App::post_to_main([&shell, title] { start_on_main(shell, title); });
}

void check_for_updates(Shell&) {
  base::log::info(kUpdaterLog, "updates: check (the user)");
  gtk::App::post_to_main([] { (void)qv_updater_check(); });
}

void app_menu_item(std::string_view title) {
  std::string text;
  // c_str() is read up to the first NUL, so an embedded one would cut the title short; with them
  // dropped, "a", NUL, "b" becomes "ab".
  for (char c : title) {
    if (c != '\0') text += c;
  }
  const int answer = qv_updater_app_menu_item(text.c_str());
  if (answer == 2) {
    // Linux desktops show no application menu; the tray's item is the way in.
    base::log::info(kUpdaterLog, "updates: no app menu for its item ({})", answer);
  } else if (answer != 0) {
    base::log::warn(kUpdaterLog, "updates: no app menu for its item ({})", answer);
  }
}

void splash_for_pending_update(Shell& shell) {
  if (!shell.updater_started().load()) return;
  char* display_version = nullptr;
  char* version = nullptr;
  if (qv_updater_pending(&display_version, &version) != 0) return;
  // Passes false for relaunch, so the splash finishes once the build is installed and does not
  // wait for the new version to open.
  process_splash_launcher().begin(taken_text(display_version), taken_text(version), false);
}

}  // namespace qv::desktop_shell

extern "C" void qv_update_splash_begin(const char* display_version, const char* version) {
  if (display_version == nullptr || version == nullptr) return;
  auto* shell = qv::desktop_shell::updating_shell.load();
  // While the shell is quitting no relaunch is expected. Before start_updater has stored a shell
  // this is false, and the splash then waits for the new version to open.
  const bool quitting = shell != nullptr && shell->quitting().load();
  qv::desktop_shell::process_splash_launcher().begin(qv::desktop_shell::lossy_utf8(display_version),
                                                     qv::desktop_shell::lossy_utf8(version),
                                                     !quitting);
}
