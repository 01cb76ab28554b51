#include "qv/webview/gtk/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "main_loop.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/shell_operations.hpp"

namespace qv::webview::gtk {

AssetTable fixture_assets();

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::spin_until;

// One app with the window "main" and a window "splash" showing the fixture page; the app serves
// vpn_state itself and keeps the Reply of "hold" for the test.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() /
            ("qv-webview-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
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
    ShellConfig config;
    config.app_version = "2.0.4";
    WindowDefinition main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Quorvel VPN";
    main.title_bar = TitleBarStyle::overlay;
    main.controls_position = Point{18, 26};
    main.size = {900, 750};
    main.min_size = Size{800, 600};
    WindowDefinition splash = main;
    splash.label = "splash";
    config.windows = {main, splash};
    config.csp = {{"default-src", "'self'"},
                  {"connect-src", "ipc: http://ipc.localhost 'self'"},
                  {"script-src", "'self'"},
                  {"style-src", "'self' 'unsafe-inline'"}};
    config.assets = fixture_assets();
    const Grant grant{{"main"}, ExecutionContext::local};
    for (auto name : {"vpn_state", "check_for_update", "hold", "worker"}) {
      config.acl.allowed[name] = {grant};
    }
    for (auto op : kShellOperations) config.acl.allowed[std::string(op)] = {grant};
    config.data_folder = data_;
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

}  // namespace
}  // namespace qv::webview::gtk
