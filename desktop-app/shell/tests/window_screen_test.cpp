// The app's main window on a 1280 x 800 screen (xvfb-run): 92 % of the work area at most,
// centred, shown by window_ready before the ready wait runs out; closing it keeps the app.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link_test_support.hpp"
#include "qv/app_config/context.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_shell/app_builder.hpp"
#include "qv/desktop_shell/dispatch.hpp"
#include "qv/desktop_shell/main_window.hpp"

namespace qv::desktop_shell {
namespace {

using desktop_link::testing::TempFolder;
namespace gtk = webview::gtk;

// Filled by the timer callbacks while the app's loop runs and read after app.run() returns. The
// defaults fail the expectations below, so a step that was never reached shows up as a failed
// check.
struct Seen {
  bool readied = false;
  std::optional<std::string> answer;
  int width = 0;
  int height = 0;
  int x = -1;
  int y = -1;
  bool in_taskbar_while_shown = false;
  // After the window was closed: the app ran on, without the window and out of the Dock.
  bool closed_and_left = false;
};

// Works as a chain of timers inside app.run(): a 10 ms poll sends window_ready once and waits for
// the window to be mapped, a single timer then closes it after the ready wait, and a 20 ms poll
// quits the app once the window is gone.
TEST(MainWindowOnScreen, NinetyTwoPercentCentredShownOnWindowReadyAndClosedWithoutEndingTheApp) {
  TempFolder home;
  const auto run = home.path() / "run";
  // The environment points into the temporary folder before the shell and context are built, so
  // their files stay out of the real home. A runtime directory must be private to its user, hence
  // mode 0700.
  std::filesystem::create_directory(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);

  // Guards warnings, since the sink may be called from other threads than the one running the
  // test.
  std::mutex mutex;
  std::vector<std::string> warnings;
  base::log::set_sink({.write =
                           [&](base::log::Level level, std::string_view, std::string_view text) {
                             std::lock_guard lock(mutex);
                             if (level <= base::log::Level::warn) warnings.emplace_back(text);
                           },
                       .accepts = {}});

  // Nothing creates absent.sock in the fresh folder, so the shell runs without a VPN service
  // behind it.
  Shell shell({.vpn_socket = home.path() / "absent.sock",
               .data_folder = home.path() / "data" / "app",
               .open_url = {},
               .launched_at_login = [] { return false; }});
  auto context = app_config::build_context_on_config_thread();
  ASSERT_TRUE(context.has_value()) << context.error();
  auto built = make_app_builder(shell, {}).build(shell_config(*context, home.path() / "webview"));
  ASSERT_TRUE(built.has_value()) << built.error();
  // std::get throws if build() gave the variant's other alternative, which ends the test here.
  auto& app = *std::get<std::unique_ptr<gtk::App>>(*built);
  auto handler = make_invoke_handler(shell);

  // The ready event opens the window; the test says the page is ready as soon as it exists.
  Seen seen;
  // Carries pointers to the test's locals through GTK's single gpointer argument; the locals
  // outlive app.run(), which fires the timers.
  struct Poll {
    gtk::App* app;
    gtk::InvokeHandler* handler;
    Seen* seen;
    Shell* shell;
  } poll{&app, &handler, &seen, &shell};
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto& poll = *static_cast<Poll*>(data);
        auto* window = poll.app->window(kMainWindow);
        if (window == nullptr) return G_SOURCE_CONTINUE;
        // Set before the handler is called, so later polls go on to the mapped check and the
        // command is sent only once.
        if (!poll.seen->readied) {
          poll.seen->readied = true;
          webview::Invocation ready{"window_ready", json::Value::object({}), "main",
                                    webview::Reply([seen = poll.seen](webview::Outcome outcome) {
                                      // A success without a value dumps as "null", which keeps it
                                      // apart from both "error" and an answer that never came.
                                      seen->answer = outcome ? outcome->dump() : "error";
                                    })};
          (*poll.handler)(ready);
          return G_SOURCE_CONTINUE;
        }
        // Size and position are read only once the window is mapped, as before that they need not
        // be the ones on screen.
        if (!gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window()))) return G_SOURCE_CONTINUE;
        gtk_window_get_size(window->gtk_window(), &poll.seen->width, &poll.seen->height);
        gtk_window_get_position(window->gtk_window(), &poll.seen->x, &poll.seen->y);
        // Past the ready wait, which must find the window shown and stay silent, the window
        // is closed.
        g_timeout_add(
            static_cast<guint>(std::chrono::milliseconds(kReadyWait).count() + 1000),
            [](gpointer data) -> gboolean {
              auto& poll = *static_cast<Poll*>(data);
              // Sampled before the close, because closing is expected to change it.
              poll.seen->in_taskbar_while_shown = poll.shell->in_taskbar();
              poll.app->window(kMainWindow)->perform(webview::WindowOperation::close);
              g_timeout_add(
                  20,
                  [](gpointer data) -> gboolean {
                    auto& poll = *static_cast<Poll*>(data);
                    // Closing may finish in a later turn of the loop, so this polls until both
                    // effects are visible.
                    if (poll.app->window(kMainWindow) != nullptr || poll.shell->in_taskbar()) {
                      return G_SOURCE_CONTINUE;
                    }
                    poll.seen->closed_and_left = true;
                    poll.app->quit();
                    return G_SOURCE_REMOVE;
                  },
                  data);
              return G_SOURCE_REMOVE;
            },
            &poll);
        // Ends the outer poll, so the timer that closes the window is armed only once.
        return G_SOURCE_REMOVE;
      },
      &poll);
  // Whatever happens, the test ends.
  g_timeout_add_seconds(
      90,
      [](gpointer app) -> gboolean {
        // If a step hangs, run() still returns and the expectations report what is missing.
        static_cast<gtk::App*>(app)->quit();
        return G_SOURCE_REMOVE;
      },
      &app);
  auto ran = app.run();
  ASSERT_TRUE(ran.has_value()) << ran.error();

  EXPECT_EQ(seen.answer, "null");
  // 92 % of 1280 is 1177.6, which leaves the width at 900; 92 % of 800 is 736, which caps the
  // height.
  EXPECT_EQ(seen.width, 900);
  EXPECT_EQ(seen.height, 736);
  // Centred means x = 190 and y = 32.
  EXPECT_EQ(seen.x, (1280 - 900) / 2);
  EXPECT_EQ(seen.y, (800 - 736) / 2);
  EXPECT_TRUE(seen.in_taskbar_while_shown);
  EXPECT_TRUE(seen.closed_and_left);
  std::lock_guard lock(mutex);
  // Other warnings may occur in this environment; only the one about the ready wait running out
  // fails the test.
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.find("never said it was ready"), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace qv::desktop_shell
