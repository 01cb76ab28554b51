/*
 * Runs the real app on an X display and checks its windows from three sides: scripts evaluated in
 * the page, GTK's own view of the widgets, and pointer input sent through xdotool. WindowTest
 * creates the app over a data folder of its own; open() shows a window and waits for its page, and
 * eval() and invoke() then talk to that page, so a test calls open() first. Nearly everything
 * completes through the main loop, which is why results are polled with spin_until instead of read
 * at once. ManagedWindowTest adds a window manager for what needs one.
 */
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
#include "log_capture.hpp"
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
  // The pointers refer to the caller's strings, which is enough because the spawn below blocks
  // until xdotool has ended. The list has to end with a null.
  std::vector<char*> argv = {const_cast<char*>("xdotool")};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, nullptr);
  // Starting the program is not success yet: the wait status also has to show a normal exit with
  // code 0.
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// Every button under `widget` (internal children included) with the style class `name`.
void collect_with_class(GtkWidget* widget, const char* name, std::vector<GtkWidget*>& out) {
  // A match does not end the walk, so buttons are collected in the order in which the containers
  // hand out their children.
  if (GTK_IS_BUTTON(widget) &&
      gtk_style_context_has_class(gtk_widget_get_style_context(widget), name)) {
    out.push_back(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  struct Walk {
    const char* name;
    std::vector<GtkWidget*>* out;
  } walk{name, &out};
  // The forall variant also visits children that a container made for itself, such as a header
  // bar's window buttons; foreach would skip them. The callback cannot capture, so its state
  // travels in `walk`, which outlives the walk because the call is synchronous.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) {
        auto* w = static_cast<Walk*>(data);
        collect_with_class(child, w->name, *w->out);
      },
      &walk);
}

// One app with the window "main" and a window "splash" showing the fixture page; the app serves
// vpn_state itself and keeps the Reply of "hold" for the test.
class WindowTest : public ::testing::Test {
 protected:
  // Starting the app is kept apart from choosing the folder, so that a test can restart the app on
  // the same data.
  void SetUp() override {
    data_ = test::test_data_folder("window");
    start();
  }

  void TearDown() override {
    app_.reset();
    // WebKit's network process may still write the storage folder for a moment after the app,
    // and a removal that meets its files vanishing fails: it is tried again.
    std::error_code left;
    // All ten rounds run even when a removal succeeds, because files may appear again after it.
    // Together they wait for at least half a second, and the error code keeps a failed removal
    // from throwing.
    for (int i = 0; i < 10; ++i) {
      fs::remove_all(data_, left);
      spin_until([] { return false; }, 50ms);
    }
    fs::remove_all(data_, left);
  }

  void start() {
    // These grants apply to "main" only. "check_for_update" is granted although the handler below
    // does not serve it, which lets a test tell an unknown command from a forbidden one.
    auto config = test::fixture_config(data_, {"vpn_state", "check_for_update", "hold", "worker"});
    // Returns true when it has taken the command, whether answered now or later; false leaves it
    // to the app to reject the call as not found.
    auto app = App::create(std::move(config), [this](Invocation& call) {
      if (call.command == "vpn_state") {
        call.reply.resolve({{"type", "disconnected"}});
      } else if (call.command == "hold") {
        // Moved out so that the reply outlives this handler and the page's call stays pending
        // until the test resolves it.
        held_ = std::move(call.reply);
      } else if (call.command == "worker") {
        // Answers from a thread other than the one running the main loop. The reply is moved into
        // the thread, since `call` is gone once the handler has returned.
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
    // Two layers: the optional says whether an answer has come at all, the Result inside it
    // whether the script succeeded.
    std::optional<Result<std::string, std::string>> result;
    window->eval(body, [&](Result<std::string, std::string> r) { result = std::move(r); });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << body;
    if (!result) return "<no answer>";
    return result->has_value() ? **result : "error: " + result->error();
  }

  // Shows a window and returns once its page can be used. A script run too early would find the
  // page without its bridge, so the flag is polled until eval gives the JSON text "true".
  Window* open(const char* label, WindowOptions options = {}) {
    auto* window = app_->create_window(label, {}, std::move(options));
    EXPECT_NE(window, nullptr);
    window->show();
    EXPECT_TRUE(
        spin_until([&] { return eval(window, "return window.bridgeReady === true") == "true"; }));
    return window;
  }

  // Calls a command from the page: its answer, or "rejected: " and the failure.
  std::string invoke(Window* window, const std::string& command, const std::string& args = "{}") {
    // `args` is pasted in as JavaScript source, and `command` between single quotes, so it must
    // not contain one. A failure is turned into JSON here and once more by eval, which is why a
    // rejection with the text no reads "rejected: \"no\"" including the outer quotes.
    return eval(window, "try { return await invoke('" + command + "', " + args +
                            "); } catch (e) { return 'rejected: ' + JSON.stringify(e); }");
  }

  // Kept across a restart of the app within one test; removed in TearDown.
  fs::path data_;
  std::unique_ptr<App> app_;
  // Tests false until the page has called "hold". TearDown destroys the app before this member, so
  // a reply may outlive its app.
  Reply held_;
};

// The same command from both windows shows that the grant is tied to the window. "opener:open_url"
// is neither granted nor served and is reported as not allowed, so the permission is checked
// before the handler's answer counts. "shell:app_version" returns the version from the config
// without the test's handler serving it.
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
  // The page's own inline script has to run, while one added later has to be blocked under a
  // script-src of 'self'; the 50 ms give it the time to run if it were let through. The two
  // fetches do the same for connections: another origin fails, the app's own asset loads.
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
  // Emitted before anyone listens, so it must not turn up later: the count of exactly 1 below
  // would be 2 if it had been kept.
  app_->events().emit("service-event", "before");
  EXPECT_EQ(invoke(main, "shell:listen", R"({"event":"service-event","handler":5})"), "5");
  // Holds what could end a script element or a string literal if the payload were pasted into a
  // script unescaped: a closing tag, the two Unicode line separators, quotes, a backslash, and a
  // template literal's backtick and placeholder.
  const json::Json payload = {{"text", "</script><script>x()</script>\u2028\u2029\"'\\`${}"}};
  app_->events().emit("service-event", payload);
  ASSERT_TRUE(spin_until([&] { return eval(main, "return window.received.length") == "1"; }));
  // Both sides are parsed before comparing, so differences in escaping or key order do not count.
  EXPECT_EQ(nlohmann::json::parse(eval(main, "return window.received[0]")),
            nlohmann::json::parse(event_envelope("service-event", 5, payload)));
  EXPECT_EQ(invoke(main, "shell:unlisten", R"({"event":"service-event","eventId":5})"), "null");
  app_->events().emit("service-event", "after");
  // The page itself waits 100 ms before counting, so that an event wrongly delivered after the
  // unlisten would have arrived.
  EXPECT_EQ(eval(main, "await new Promise(r => setTimeout(r, 100)); return window.received.length"),
            "1");
}

TEST_F(WindowTest, WindowClosedMidCallDoesNotCrash) {
  auto* main = open("main");
  // Sent with a bare eval because invoke() would wait for an answer that this test holds back.
  main->eval("invoke('hold'); return 1", nullptr);
  ASSERT_TRUE(spin_until([&] { return static_cast<bool>(held_); }));
  main->perform(WindowOperation::close);
  ASSERT_TRUE(spin_until([&] { return app_->window("main") == nullptr; }));
  held_.resolve("too late");
  // Keeps the loop turning so that whatever the late answer has queued runs within the test.
  spin_until([] { return false; }, 200ms);
}

// A window its user closed is forgotten without touching what GTK freed with it (GObject
// complains of an instance without a class), and a script call in between is answered.
TEST_F(WindowTest, AClosedWindowIsForgottenCleanly) {
  // Static because the log handler below cannot capture anything; cleared because a static keeps
  // its contents when the test is repeated in one process.
  static std::vector<std::string> faults;
  faults.clear();
  const auto handler = g_log_set_handler(
      "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
      +[](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        faults.emplace_back(message);
      },
      nullptr);
  // The second round opens the same label again, which works only if the first window was really
  // forgotten.
  for (int round = 0; round < 2; ++round) {
    auto* main = open("main");
    // Fetched before the close, because the window object may be gone by the time the flag is
    // read.
    const auto alive = main->alive();
    main->perform(WindowOperation::close);
    ASSERT_TRUE(spin_until([&] { return !*alive; }));
    // Between GTK's destruction and the app dropping its entry there may be a short gap. Only if
    // the app still holds this very window is the pointer used, to check that a script is answered
    // with an error and that an event does no harm.
    if (app_->window("main") == main) {
      EXPECT_EQ(eval(main, "return 1"), "error: the window has gone");
      app_->events().emit("service-event", "after the close");
    }
    ASSERT_TRUE(spin_until([&] { return app_->window("main") == nullptr; }));
    // Leaves time for deferred clean-up, so that its complaints arrive while the handler is still
    // installed.
    spin_until([] { return false; }, 200ms);
  }
  g_log_remove_handler("GLib-GObject", handler);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST_F(WindowTest, NavigationOffTheAppOriginIsRefused) {
  auto* main = open("main");
  eval(main, "location.href = 'file:///etc/hostname'; return 1");
  // A refusal gives the page no signal to wait for, so the test allows time in which a wrong
  // navigation would have changed the address.
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main->web_view())), "qv://localhost/index.html");
  EXPECT_EQ(eval(main, "return window.bridgeReady === true"), "true");
}

TEST_F(WindowTest, OpensAt900By750CentredAndNotBelow800By600) {
  auto* main = open("main");
  int width = 0;
  int height = 0;
  // The size is polled because the window gets its final one only after it has been shown and laid
  // out.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(main->gtk_window(), &width, &height);
    return width == 900 && height == 750;
  }));
  int x = 0;
  int y = 0;
  gtk_window_get_position(main->gtk_window(), &x, &y);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  // Compares middles, not corners: on a 1920 by 1080 screen a centred window sits near 510,165,
  // and 510 + 450 gives 960. The tolerance of 40 pixels leaves room for small offsets in
  // placement.
  EXPECT_NEAR(x + width / 2, screen.width / 2, 40);
  EXPECT_NEAR(y + height / 2, screen.height / 2, 40);
  // Asks for less than the minimum in both directions; the result has to stop at 800 by 600.
  gtk_window_resize(main->gtk_window(), 300, 200);
  spin_until([] { return false; }, 300ms);
  gtk_window_get_size(main->gtk_window(), &width, &height);
  EXPECT_GE(width, 800);
  EXPECT_GE(height, 600);
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  auto* main = open("main");
  EXPECT_EQ(eval(main, "localStorage.setItem('theme', 'light'); return 1"), "1");
  // The first app is destroyed before the second starts on the same folder, so the value has to
  // come from disk. It also ends the old window, hence the new pointer below.
  app_.reset();
  start();
  main = open("main");
  EXPECT_EQ(eval(main, "return localStorage.getItem('theme')"), R"("light")");
}

// The app's hooks decide what the view loads: a navigation the hook refuses leaves the page, one
// it allows loads; new windows are refused and heard; every main-frame load is reported.
TEST_F(WindowTest, PageHooksDecideWhatTheViewLoads) {
  std::vector<std::string> asked;
  std::vector<std::string> new_windows;
  std::vector<std::string> started;
  WindowOptions options;
  // Records every address before deciding, so the test can see that the hook was asked even when
  // it refuses.
  options.hooks.navigation = [&](std::string_view url) {
    asked.emplace_back(url);
    return url.starts_with("qv://localhost/") || url == "about:blank";
  };
  options.hooks.new_window = [&](std::string_view url) { new_windows.emplace_back(url); };
  options.hooks.page_load_started = [&](std::string_view url) { started.emplace_back(url); };
  auto* main = open("main", std::move(options));
  // open() has already loaded the page, which must have been reported exactly once.
  EXPECT_EQ(started, std::vector<std::string>{"qv://localhost/index.html"});

  eval(main, "location.href = 'https://example.com/'; return 1");
  ASSERT_TRUE(spin_until([&] { return asked.back() == "https://example.com/"; }));
  // A frame inside the page also goes through the navigation hook. It is allowed to load but must
  // not count as a page load, which the size check on `started` below confirms.
  eval(main,
       "const f = document.createElement('iframe'); f.src = 'about:blank';"
       " document.body.append(f); return 1");
  ASSERT_TRUE(spin_until([&] { return asked.back() == "about:blank"; }));
  // A link with target _blank asks for a new window: its address goes to the hook, and the page
  // stays where it is.
  eval(main,
       "const a = document.createElement('a'); a.href = 'https://example.com/new';"
       " a.target = '_blank'; document.body.append(a); a.click(); return 1");
  ASSERT_TRUE(spin_until([&] { return !new_windows.empty(); }));
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.com/new"});
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main->web_view())), "qv://localhost/index.html");
  EXPECT_EQ(started.size(), 1u);

  // An allowed address that differs only in its query still counts as a full load, the second one
  // reported.
  main->navigate("qv://localhost/index.html?again=1");
  ASSERT_TRUE(spin_until([&] { return started.size() == 2; }));
  EXPECT_EQ(started.back(), "qv://localhost/index.html?again=1");
}

TEST_F(WindowTest, BackgroundGeometryAndCentring) {
  auto* main =
      open("main", {.background = Color{0xF5 / 255.0, 0xF7 / 255.0, 0xFA / 255.0, 1}, .hooks = {}});
  GdkRGBA painted{};
  webkit_web_view_get_background_color(main->web_view(), &painted);
  // The colour may be rounded on its way through the view, so the channels are compared within
  // 0.001, less than the 0.0039 between two neighbouring 8-bit values.
  EXPECT_NEAR(painted.red, 0xF5 / 255.0, 1e-3);
  EXPECT_NEAR(painted.green, 0xF7 / 255.0, 1e-3);
  EXPECT_NEAR(painted.blue, 0xFA / 255.0, 1e-3);
  EXPECT_EQ(painted.alpha, 1);

  const auto area = main->monitor_work_area();
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->width, 1920);  // the test's X screen, which has no panels
  EXPECT_EQ(area->height, 1080);
  main->resize({850, 650});
  // The size is passed in because the resize just asked for may not have taken effect yet.
  // Centring 850 by 650 on 1920 by 1080 puts the corner near 535,215, so 535 + 425 gives the 960
  // expected below.
  main->center({850, 650});
  ASSERT_TRUE(spin_until([&] { return main->size() == Size{850, 650}; }));
  int x = 0;
  int y = 0;
  gtk_window_get_position(main->gtk_window(), &x, &y);
  EXPECT_NEAR(x + 425, 960, 40);
  EXPECT_NEAR(y + 325, 540, 40);
}

// The window buttons are the theme's own, at the size a plain header bar gives them, in the order
// close, minimise, maximise from the controls' position, their middles on its line.
TEST_F(WindowTest, WindowButtonsAreTheThemesOwnOnTheControlsLine) {
  auto* main = open("main");
  std::vector<GtkWidget*> buttons;
  ASSERT_TRUE(spin_until([&] {
    // The list is emptied on each poll, since collecting appends. A height of 1 means that GTK has
    // not laid the button out yet.
    buttons.clear();
    collect_with_class(GTK_WIDGET(main->gtk_window()), "titlebutton", buttons);
    return buttons.size() == 3 && gtk_widget_get_allocated_height(buttons.back()) > 1;
  }));
  // A second window with an ordinary header bar gives the size to compare with, so the test does
  // not depend on one theme's numbers.
  auto* plain = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(plain), TRUE);
  auto* reference_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_titlebar(GTK_WINDOW(reference_window), plain);
  gtk_widget_show_all(reference_window);
  std::vector<GtkWidget*> reference;
  collect_with_class(plain, "titlebutton", reference);
  ASSERT_FALSE(reference.empty());
  GtkRequisition normal{};
  // The natural size is what a button gets when nothing squeezes it. It is copied out before the
  // window that owns the button is destroyed.
  gtk_widget_get_preferred_size(reference.front(), nullptr, &normal);
  gtk_widget_destroy(reference_window);
  EXPECT_GE(normal.height, 24);

  const char* order[] = {"close", "minimize", "maximize"};
  int right_of_last = 0;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    auto* button = buttons[i];
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(button), order[i]))
        << order[i];
    int x = 0;
    int y = 0;
    // Positions are taken relative to the web view, the same space in which the config places the
    // controls at 18,26.
    ASSERT_TRUE(
        gtk_widget_translate_coordinates(button, GTK_WIDGET(main->web_view()), 0, 0, &x, &y));
    const int width = gtk_widget_get_allocated_width(button);
    const int height = gtk_widget_get_allocated_height(button);
    EXPECT_EQ(width, normal.width) << order[i];
    EXPECT_EQ(height, normal.height) << order[i];
    // The middle has to lie on the line at 26: a button 24 high would start at y = 14. The 1.5
    // pixels allow for rounding of odd heights.
    EXPECT_NEAR(y + height / 2.0, 26, 1.5) << order[i];
    // The first button starts no further left than 18, and each later one no further left than the
    // end of the one before, so they keep their order without overlapping.
    EXPECT_GE(x, i == 0 ? 18 : right_of_last) << order[i];
    right_of_last = x + width;
  }

  // Above the buttons the pointer reaches the page's header; the close button closes.
  eval(main,
       "window.downs = []; document.addEventListener('mousedown', (e) =>"
       " window.downs.push(e.clientX + ',' + e.clientY)); return 1");
  // xdotool takes screen coordinates, so the view's origin on the screen has to be added to
  // positions within the page.
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main->web_view())), &origin_x, &origin_y);
  int close_x = 0;
  int close_y = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(buttons.front(), GTK_WIDGET(main->web_view()), 0, 0,
                                               &close_x, &close_y));
  const auto click = [](int at_x, int at_y) {
    return xdotool({"mousemove", std::to_string(at_x), std::to_string(at_y), "click", "1"});
  };
  // Aims 4 pixels into the close button's width but only 2 below the view's top edge, which is
  // above the button. The page must then report the press at close_x + 4 and 2.
  ASSERT_TRUE(click(origin_x + close_x + 4, origin_y + 2));
  EXPECT_TRUE(spin_until([&] {
    return eval(main, "return window.downs.join(' ')") ==
           "\"" + std::to_string(close_x + 4) + ",2\"";
  }));
  const auto alive = main->alive();
  // The middle of the button, where the press has to go to the button and not to the page.
  ASSERT_TRUE(click(origin_x + close_x + gtk_widget_get_allocated_width(buttons.front()) / 2,
                    origin_y + close_y + gtk_widget_get_allocated_height(buttons.front()) / 2));
  EXPECT_TRUE(spin_until([&] { return !*alive; }));
}

// A file dragged from another window and dropped on the page never replaces the page: the drop
// reaches the page, the navigation it asks for is refused.
TEST_F(WindowTest, AFileDroppedOnThePageLeavesThePage) {
  auto* main = open("main");
  // Each event type is noted once, while dragover is counted, because the release below waits for
  // several of them.
  eval(main,
       "window.drags = []; window.overs = 0; document.addEventListener('dragover', () =>"
       " window.overs++); for (const type of ['dragenter', 'drop'])"
       " document.addEventListener(type, (e) => window.drags.includes(e.type) ||"
       " window.drags.push(e.type)); return 1");
  fs::create_directories(data_);
  const auto file = data_ / "dropped.html";
  std::ofstream(file) << "<title>dropped</title>";
  // Its data is handed to the signal handler as a plain pointer, so the string must stay unchanged
  // until the source window is destroyed.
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
    // GTK expects a list of addresses that ends with a null.
    char* uris[] = {static_cast<char*>(file_uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_file), uri.data());
  // Filled in when the drag begins, and read later to learn whether the view has accepted it.
  GdkDragContext* drag = nullptr;
  g_signal_connect(area, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer out) {
                     *static_cast<GdkDragContext**>(out) = context;
                   }),
                   &drag);
  // What the source saw: the view took the file's data, and the drag ended without failing.
  struct Outcome {
    int data_taken = 0;
    bool ended = false;
    bool failed = false;
  } outcome;
  // A second handler on the same signal: the first one supplies the data, this one counts how
  // often it was asked for.
  g_signal_connect(area, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint,
                                  gpointer out) { ++static_cast<Outcome*>(out)->data_taken; }),
                   &outcome);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer out) {
                     static_cast<Outcome*>(out)->ended = true;
                   }),
                   &outcome);
  g_signal_connect(area, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer out) {
                     static_cast<Outcome*>(out)->failed = true;
                     // FALSE lets GTK's own handling of a failed drag go on.
                     return FALSE;
                   }),
                   &outcome);
  gtk_widget_show_all(source);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(source) != FALSE; }));
  int x = 0;
  int y = 0;
  // The source covers the 200 leftmost pixels, so the target window must lie to the right of it;
  // otherwise the press could hit the wrong window.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_position(main->gtk_window(), &x, &y);
    return x > 200;
  }));

  base::log::Capture log;
  // The pointer moves while the loop spins, so source and page can talk the drag protocol; the
  // button goes up only once the page has seen the drag.
  auto pointer = [&](std::vector<std::string> steps) {
    // xdotool blocks its caller, so it runs in a thread of its own while this one keeps the loop
    // turning.
    std::atomic<bool> moved = false;
    std::thread mover([&] {
      EXPECT_TRUE(xdotool(steps));
      moved = true;
    });
    const bool done = spin_until([&] { return moved.load(); }, 60s);
    // Joined even after a timeout, because the thread uses local variables of this call.
    mover.join();
    return done;
  };
  // Presses inside the source, moves 20 pixels each way so that GTK takes it for a drag and not a
  // click, then goes to the middle of the 900 by 750 window.
  ASSERT_TRUE(pointer({"mousemove", "100", "100", "mousedown", "1", "sleep", "0.2", "mousemove",
                       "120", "120", "sleep", "0.2", "mousemove", std::to_string(x + 450),
                       std::to_string(y + 375)}));
  // Released only once the page has seen the drag move over it and the view has accepted it: a
  // drop before the view's answer reaches the source would be cancelled, not dropped.
  EXPECT_TRUE(spin_until([&] {
    // Each poll nudges the pointer by one pixel, since a pointer at rest may bring no further
    // dragover events.
    pointer({"mousemove_relative", "--", "1", "1", "sleep", "0.1"});
    return eval(main, "return window.drags.includes('dragenter') && window.overs >= 3") == "true" &&
           drag != nullptr && gdk_drag_context_get_selected_action(drag) != 0;
  }));
  ASSERT_TRUE(pointer({"mouseup", "1"}));
  ASSERT_TRUE(spin_until([&] { return outcome.ended; }));
  // The data was fetched exactly once, so the view really took the file and the test did not pass
  // for want of a drop.
  EXPECT_EQ(outcome.data_taken, 1);
  EXPECT_FALSE(outcome.failed);
  // WebKit asks to load a dropped file in most runs, and the policy refuses it; under load it
  // sometimes keeps the drop to itself. Either way the page must stay.
  const auto refused = "a navigation to " + uri + " was refused";
  // Only waits, for at most 3 s, so that a navigation has time to be asked for before the page is
  // examined; the outcome is deliberately not checked.
  spin_until([&] { return log.contains(base::log::Level::debug, "qv_webview", refused); }, 3s);
  // A page loaded anew would have lost this list, so the answer also shows that the document
  // itself has stayed.
  EXPECT_EQ(eval(main, "return window.drags.includes('dragenter')"), "true");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main->web_view())), "qv://localhost/index.html");
  EXPECT_EQ(eval(main, "return window.bridgeReady === true"), "true");
  // Ends the signal connections while the locals they point to still exist.
  gtk_widget_destroy(source);
}

// The window tests under a window manager (qv-test-wm), which Xvfb lacks: minimise and maximise
// need one to happen at all.
class ManagedWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    // No search along PATH is asked for, so QV_TEST_WM has to name the program by its path.
    const char* argv[] = {QV_TEST_WM, nullptr};
    int out = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &wm_, nullptr,
                                         &out, nullptr, nullptr));
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    // The window manager reports when it is ready. The app starts only after that, so its windows
    // are managed from the beginning.
    ASSERT_EQ(line, "ready");
    WindowTest::SetUp();
  }

  void TearDown() override {
    // The app goes first, so that its windows close while the window manager is still running.
    WindowTest::TearDown();
    // Skipped when the program never started: pid 0 would address the test's own process group.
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
  // Settles the starting size first, since restoring is later checked against it.
  ASSERT_TRUE(spin_until([&] { return size() == std::pair(900, 750); }));
  for (const char* toggle : {"shell:toggle_maximize", "shell:internal_toggle_maximize"}) {
    SCOPED_TRACE(toggle);
    EXPECT_EQ(invoke(main, toggle), "null");
    // The maximised flag and the new size may arrive at different moments, so each is waited for.
    // The width only has to pass 1800 of 1920, which leaves room for the window manager's frame.
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(gtk_window) != FALSE; }));
    EXPECT_TRUE(spin_until([&] { return size().first > 1800; }));
    EXPECT_EQ(invoke(main, toggle), "null");
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(gtk_window) == FALSE; }));
    EXPECT_TRUE(spin_until([&] { return size() == std::pair(900, 750); }));
  }
  EXPECT_EQ(invoke(main, "shell:minimize"), "null");
  auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  // Being minimised is read from the GDK window's state, which changes once the window manager has
  // acted and the loop has seen it.
  EXPECT_TRUE(spin_until(
      [&] { return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  main->unminimize();
  EXPECT_TRUE(spin_until(
      [&] { return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) == 0; }));
}

// A drag the page starts while the button is held moves the window with the pointer.
TEST_F(ManagedWindowTest, StartDraggingMovesTheWindowWithThePointer) {
  auto* main = open("main");
  int x = 0;
  int y = 0;
  // Waits for the window to be placed, because both the press and the final comparison start from
  // this position.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_position(main->gtk_window(), &x, &y);
    return x > 0 && y > 0;
  }));
  // Presses inside the page and leaves the button down after xdotool has ended, so the page's
  // request falls within a held press.
  ASSERT_TRUE(
      xdotool({"mousemove", std::to_string(x + 450), std::to_string(y + 60), "mousedown", "1"}));
  EXPECT_EQ(invoke(main, "shell:start_dragging"), "null");
  // Two moves of 60,40 with pauses between them, then the release: 120,80 in all. The main loop
  // does not turn during this, so the new position is read only afterwards.
  ASSERT_TRUE(xdotool({"mousemove_relative", "--", "60", "40", "sleep", "0.1", "mousemove_relative",
                       "--", "60", "40", "sleep", "0.1", "mouseup", "1"}));
  int moved_x = 0;
  int moved_y = 0;
  EXPECT_TRUE(spin_until([&] {
    gtk_window_get_position(main->gtk_window(), &moved_x, &moved_y);
    // The window has to follow exactly, without tolerance: from 510,165 it would end at 630,245.
    return moved_x == x + 120 && moved_y == y + 80;
  })) << "from "
      << x << "," << y << " to " << moved_x << "," << moved_y;
}

}  // namespace
}  // namespace qv::webview::gtk
