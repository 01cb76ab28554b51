#include "qv/webview/gtk/window.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture_config.hpp"
#include "main_loop.hpp"
#include "qv/base/log.hpp"
#include "qv/webview/gtk/app.hpp"

namespace qv::webview::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::spin_until;

// Runs xdotool on the test's display; false when it fails. The main loop does not run meanwhile.
bool xdotool(const std::vector<std::string>& arguments) {
  std::vector<char*> argv = {const_cast<char*>("xdotool")};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, nullptr);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// One app with the window "main" and a window "splash" showing the fixture page; the app serves
// vpn_state itself and keeps the Reply of "hold" for the test.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = test::test_data_folder("window");
    start();
  }

  void TearDown() override {
    app_.reset();
    // WebKit's network process may still write the storage folder for a moment after the app.
    for (int i = 0; i < 10; ++i) {
      fs::remove_all(data_);
      spin_until([] { return false; }, 50ms);
    }
    fs::remove_all(data_);
  }

  void start() {
    auto config = test::fixture_config(data_, {"vpn_state", "check_for_update", "hold", "worker"});
    auto app = App::create(std::move(config), [this](Invocation& call) {
      if (call.command == "vpn_state") {
        call.reply.resolve({{"type", "disconnected"}});
      } else if (call.command == "hold") {
        held_ = std::move(call.reply);
      } else if (call.command == "worker") {
        std::thread([reply = std::move(call.reply)]() mutable {
          reply.resolve("from a worker");
        }).detach();
      } else {
        return false;
      }
      return true;
    });
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }

  // The JSON text the function body gives in the page, or the failure text.
  std::string eval(Window* window, const std::string& body) {
    std::optional<Result<std::string, std::string>> result;
    window->eval(body, [&](Result<std::string, std::string> r) { result = std::move(r); });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << body;
    if (!result) return "<no answer>";
    return result->has_value() ? **result : "error: " + result->error();
  }

  Window* open(const char* label) {
    auto* window = app_->create_window(label);
    EXPECT_NE(window, nullptr);
    window->show();
    EXPECT_TRUE(
        spin_until([&] { return eval(window, "return window.bridgeReady === true") == "true"; }));
    return window;
  }

  // Calls a command from the page: its answer, or "rejected: " and the failure.
  std::string invoke(Window* window, const std::string& command, const std::string& args = "{}") {
    return eval(window, "try { return await invoke('" + command + "', " + args +
                            "); } catch (e) { return 'rejected: ' + JSON.stringify(e); }");
  }

  fs::path data_;
  std::unique_ptr<App> app_;
  Reply held_;
};

TEST_F(WindowTest, CommandsArePermittedByWindowAndAnswered) {
  auto* main = open("main");
  auto* splash = open("splash");
  const struct {
    Window* window;
    const char* command;
    const char* answer;
  } cases[] = {
      {main, "vpn_state", R"({"type":"disconnected"})"},
      {splash, "vpn_state", R"("rejected: \"Command vpn_state not allowed by ACL\"")"},
      {main, "check_for_update", R"("rejected: \"Command check_for_update not found\"")"},
      {main, "opener:open_url", R"("rejected: \"Command opener:open_url not allowed by ACL\"")"},
      {main, "shell:app_version", R"("2.0.4")"},
      {main, "worker", R"("from a worker")"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.window, c.command), c.answer) << c.command;
}

TEST_F(WindowTest, PlatformScriptAndPolicy) {
  auto* main = open("main");
  const std::pair<const char*, const char*> cases[] = {
      {"return window.__QV_PLATFORM__", R"("macos")"},
      {"return window.inlineRan === true", "true"},
      {"const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
       "document.head.append(s); await new Promise(r => setTimeout(r, 50));"
       "return window.injected === undefined",
       "true"},
      {"try { await fetch('http://127.0.0.1:9/'); return 'fetched'; }"
       "catch (e) { return 'refused'; }",
       R"("refused")"},
      {"const r = await fetch('/assets/bridge.js'); return r.status", "200"},
  };
  for (const auto& [body, answer] : cases) EXPECT_EQ(eval(main, body), answer) << body;
}

TEST_F(WindowTest, EventsReachTheSubscribedPageIntact) {
  auto* main = open("main");
  app_->events().emit("service-event", "before");
  EXPECT_EQ(invoke(main, "shell:listen", R"({"event":"service-event","handler":5})"), "5");
  const json::Json payload = {{"text", "</script><script>x()</script>\u2028\u2029\"'\\`${}"}};
  app_->events().emit("service-event", payload);
  ASSERT_TRUE(spin_until([&] { return eval(main, "return window.received.length") == "1"; }));
  EXPECT_EQ(nlohmann::json::parse(eval(main, "return window.received[0]")),
            nlohmann::json::parse(event_envelope("service-event", 5, payload)));
  EXPECT_EQ(invoke(main, "shell:unlisten", R"({"event":"service-event","eventId":5})"), "null");
  app_->events().emit("service-event", "after");
  EXPECT_EQ(eval(main, "await new Promise(r => setTimeout(r, 100)); return window.received.length"),
            "1");
}

TEST_F(WindowTest, WindowClosedMidCallDoesNotCrash) {
  auto* main = open("main");
  main->eval("invoke('hold'); return 1", nullptr);
  ASSERT_TRUE(spin_until([&] { return static_cast<bool>(held_); }));
  main->perform(WindowOperation::close);
  ASSERT_TRUE(spin_until([&] { return app_->window("main") == nullptr; }));
  held_.resolve("too late");
  spin_until([] { return false; }, 200ms);
}

TEST_F(WindowTest, NavigationOffTheAppOriginIsRefused) {
  auto* main = open("main");
  eval(main, "location.href = 'file:///etc/hostname'; return 1");
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main->web_view())), "qv://localhost/index.html");
  EXPECT_EQ(eval(main, "return window.bridgeReady === true"), "true");
}

TEST_F(WindowTest, OpensAt900By750CentredAndNotBelow800By600) {
  auto* main = open("main");
  int width = 0;
  int height = 0;
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(main->gtk_window(), &width, &height);
    return width == 900 && height == 750;
  }));
  int x = 0;
  int y = 0;
  gtk_window_get_position(main->gtk_window(), &x, &y);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  EXPECT_NEAR(x + width / 2, screen.width / 2, 40);
  EXPECT_NEAR(y + height / 2, screen.height / 2, 40);
  gtk_window_resize(main->gtk_window(), 300, 200);
  spin_until([] { return false; }, 300ms);
  gtk_window_get_size(main->gtk_window(), &width, &height);
  EXPECT_GE(width, 800);
  EXPECT_GE(height, 600);
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  auto* main = open("main");
  EXPECT_EQ(eval(main, "localStorage.setItem('theme', 'light'); return 1"), "1");
  app_.reset();
  start();
  main = open("main");
  EXPECT_EQ(eval(main, "return localStorage.getItem('theme')"), R"("light")");
}

// A file dragged from another window and dropped on the page never replaces the page: the drop
// reaches the page, the navigation it asks for is refused.
TEST_F(WindowTest, AFileDroppedOnThePageLeavesThePage) {
  auto* main = open("main");
  eval(main,
       "window.drags = []; for (const type of ['dragenter', 'drop'])"
       " document.addEventListener(type, (e) => window.drags.includes(e.type) ||"
       " window.drags.push(e.type)); return 1");
  fs::create_directories(data_);
  const auto file = data_ / "dropped.html";
  std::ofstream(file) << "<title>dropped</title>";
  std::string uri = "file://" + file.string();

  // The drag source: a window in the top-left corner offering the file as a URI list.
  auto* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  auto* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), area);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
  DataGet offer_file = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer file_uri) {
    char* uris[] = {static_cast<char*>(file_uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_file), uri.data());
  gtk_widget_show_all(source);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(source) != FALSE; }));
  int x = 0;
  int y = 0;
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_position(main->gtk_window(), &x, &y);
    return x > 200;
  }));

  base::log::Capture log;
  // The drag runs while the loop spins, so source and page can talk the drag protocol.
  std::atomic<bool> dragged = false;
  std::thread pointer([&] {
    const auto to_x = std::to_string(x + 450);
    const auto to_y = std::to_string(y + 375);
    xdotool({"mousemove", "100",       "100", "mousedown", "1",     "sleep",
             "0.2",       "mousemove", "120", "120",       "sleep", "0.2",
             "mousemove", to_x,        to_y,  "sleep",     "0.3",   "mousemove_relative",
             "--",        "5",         "5",   "sleep",     "0.3",   "mouseup",
             "1"});
    dragged = true;
  });
  const bool done = spin_until([&] { return dragged.load(); }, 60s);
  pointer.join();
  ASSERT_TRUE(done);
  spin_until([] { return false; }, 500ms);
  EXPECT_EQ(eval(main, "return window.drags.includes('dragenter')"), "true");
  EXPECT_TRUE(log.contains(base::log::Level::debug, "qv_webview",
                           "a navigation to " + uri + " was refused"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main->web_view())), "qv://localhost/index.html");
  EXPECT_EQ(eval(main, "return window.bridgeReady === true"), "true");
  gtk_widget_destroy(source);
}

// The window tests under a window manager (qv-test-wm), which Xvfb lacks: minimise and maximise
// need one to happen at all.
class ManagedWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    const char* argv[] = {QV_TEST_WM, nullptr};
    int out = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &wm_, nullptr,
                                         &out, nullptr, nullptr));
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    ASSERT_EQ(line, "ready");
    WindowTest::SetUp();
  }

  void TearDown() override {
    WindowTest::TearDown();
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }

  GPid wm_ = 0;
};

TEST_F(ManagedWindowTest, ThePageMaximisesRestoresAndMinimisesItsWindow) {
  auto* main = open("main");
  auto* gtk_window = main->gtk_window();
  auto size = [&] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    return std::pair(width, height);
  };
  ASSERT_TRUE(spin_until([&] { return size() == std::pair(900, 750); }));
  for (const char* toggle : {"shell:toggle_maximize", "shell:internal_toggle_maximize"}) {
    SCOPED_TRACE(toggle);
    EXPECT_EQ(invoke(main, toggle), "null");
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(gtk_window) != FALSE; }));
    EXPECT_TRUE(spin_until([&] { return size().first > 1800; }));
    EXPECT_EQ(invoke(main, toggle), "null");
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(gtk_window) == FALSE; }));
    EXPECT_TRUE(spin_until([&] { return size() == std::pair(900, 750); }));
  }
  EXPECT_EQ(invoke(main, "shell:minimize"), "null");
  auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  EXPECT_TRUE(spin_until(
      [&] { return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  main->show();  // activates it again
  EXPECT_TRUE(spin_until(
      [&] { return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) == 0; }));
}

// A drag the page starts while the button is held moves the window with the pointer.
TEST_F(ManagedWindowTest, StartDraggingMovesTheWindowWithThePointer) {
  auto* main = open("main");
  int x = 0;
  int y = 0;
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_position(main->gtk_window(), &x, &y);
    return x > 0 && y > 0;
  }));
  ASSERT_TRUE(
      xdotool({"mousemove", std::to_string(x + 450), std::to_string(y + 60), "mousedown", "1"}));
  EXPECT_EQ(invoke(main, "shell:start_dragging"), "null");
  ASSERT_TRUE(xdotool({"mousemove_relative", "--", "60", "40", "sleep", "0.1", "mousemove_relative",
                       "--", "60", "40", "sleep", "0.1", "mouseup", "1"}));
  int moved_x = 0;
  int moved_y = 0;
  EXPECT_TRUE(spin_until([&] {
    gtk_window_get_position(main->gtk_window(), &moved_x, &moved_y);
    return moved_x == x + 120 && moved_y == y + 80;
  })) << "from "
      << x << "," << y << " to " << moved_x << "," << moved_y;
}

}  // namespace
}  // namespace qv::webview::gtk
