/*
 * Runs apps with real GTK windows and web views and checks what their hooks see. Most tests build
 * an app with a logging plugin, then either call run() under a time limit or turn the loop with
 * spin_until(), and compare the log with the expected order of events. They cover set-up and exit,
 * closing windows, focus, links handed from a later start to the first, and clicks the page passes
 * to the opener. A display that can activate windows is needed.
 */
#include "qv/webview/gtk/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_config.hpp"
#include "main_loop.hpp"
#include "qv/webview/deep_links.hpp"
#include "qv/webview/gtk/app_builder.hpp"
#include "qv/webview/gtk/window.hpp"

namespace qv::webview::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::spin_until;

// Gives each event the line the tests compare, such as "exit requested 3". std::visit needs an
// overload for every alternative, so a new kind of event does not compile until it has a text
// here.
std::string describe(const RunEvent& event) {
  struct Text {
    std::string operator()(const ReadyEvent&) const { return "ready"; }
    std::string operator()(const ExitRequestedEvent& e) const {
      return "exit requested " + (e.code ? std::to_string(*e.code) : std::string("without code"));
    }
    std::string operator()(const ExitEvent& e) const { return "exit " + std::to_string(e.code); }
    std::string operator()(const WindowFocusEvent& e) const {
      return e.label + (e.focused ? " focused" : " unfocused");
    }
    std::string operator()(const WindowDestroyedEvent& e) const { return e.label + " destroyed"; }
    std::string operator()(const ReopenEvent& e) const {
      return e.has_visible_windows ? "reopen with a window" : "reopen without a window";
    }
  };
  return std::visit(Text{}, event);
}

// Builds apps over the fixture page and writes what their hooks see into `log`.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { data_ = test::test_data_folder("app"); }
  void TearDown() override {
    // The app goes before its folder is removed. It also has to go before the fixture's members
    // do: the plugins' callbacks write to `log_`, which would otherwise be destroyed before
    // `app_`.
    app_.reset();
    // WebKit's processes may still be removing their files.
    std::error_code left;
    // The error_code form does not throw, so files that cannot be removed do not fail the test.
    fs::remove_all(data_, left);
  }

  // A plugin that logs its set-up and every run event under `name`; `on_event` may act on them.
  Plugin logging_plugin(std::string name, std::function<void(App&, RunEvent&)> on_event = {}) {
    return {.name = name,
            .setup = [this, name](App&) -> Result<void, std::string> {
              log_.push_back(name + ": set-up");
              return {};
            },
            .on_run_event =
                [this, name, on_event](App& app, RunEvent& event) {
                  // Logged before `on_event` acts, so whatever the action sets off comes after
                  // this line in the log.
                  log_.push_back(name + ": " + describe(event));
                  if (on_event) on_event(app, event);
                }};
  }

  Result<AppBuilder::Built, std::string> build(AppBuilder& builder,
                                               std::initializer_list<const char*> commands = {}) {
    return builder.build(test::fixture_config(data_, commands));
  }

  // run(), ended by a quit after a minute so that a hook that never ends the loop fails the test
  // instead of hanging it.
  Result<int, std::string> run_with_limit(App& app) {
    const auto limit = g_timeout_add_seconds(
        60,
        [](gpointer data) {
          static_cast<App*>(data)->quit();
          ADD_FAILURE() << "the app did not end";
          return G_SOURCE_REMOVE;
        },
        &app);
    auto ran = app.run();
    // Once the limit has fired, its source is gone, and removing it by id would log a warning.
    // Looking it up first covers both cases.
    if (auto* source = g_main_context_find_source_by_id(nullptr, limit)) g_source_destroy(source);
    return ran;
  }

  // The log without focus events, which a test that only shows and closes windows cannot order.
  std::vector<std::string> log_without_focus() const {
    std::vector<std::string> kept;
    for (const auto& line : log_) {
      // "focused" also ends "unfocused", so one test drops both kinds of line.
      if (!line.ends_with("focused")) kept.push_back(line);
    }
    return kept;
  }

  // Moves the app into the fixture, which owns it until TearDown(). The result has to hold an App;
  // std::get throws for AlreadyRunning.
  App& built(Result<AppBuilder::Built, std::string> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    app_ = std::move(std::get<std::unique_ptr<App>>(*result));
    return *app_;
  }

  fs::path data_;
  std::unique_ptr<App> app_;
  std::vector<std::string> log_;
};

TEST_F(AppTest, SetUpsRunInOrderThenTheAppHookThenReady) {
  AppBuilder builder;
  // A plugin may leave both callbacks empty; it is accepted and adds nothing to the log.
  builder.plugin({.name = "qv-apple-vpn", .setup = {}, .on_run_event = {}})
      .plugin(logging_plugin("a"))
      .setup([this](App&) -> Result<void, std::string> {
        log_.push_back("app: set-up");
        return {};
      })
      .plugin(logging_plugin("b", [](App& app, RunEvent& event) {
        // Exits from within the last plugin's ready event, so the request that follows has a code
        // for every plugin to see.
        if (std::holds_alternative<ReadyEvent>(event)) app.exit(3);
      }));
  auto& app = built(build(builder));
  // Plugins are set up during build(), the app's own hook only during run(). So "app: set-up" is
  // not in the log yet, and it comes after "b" although it was added before it.
  EXPECT_EQ(log_, (std::vector<std::string>{"a: set-up", "b: set-up"}));
  auto ran = run_with_limit(app);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 3);
  // Each event reaches all plugins, in the order they were added, before the next event starts.
  EXPECT_EQ(log_, (std::vector<std::string>{"a: set-up", "b: set-up", "app: set-up", "a: ready",
                                            "b: ready", "a: exit requested 3",
                                            "b: exit requested 3", "a: exit 3", "b: exit 3"}));
}

TEST_F(AppTest, AFailingSetUpStopsTheStart) {
  AppBuilder failing_plugin;
  failing_plugin.plugin(logging_plugin("a"))
      .plugin({.name = "b",
               .setup = [](App&) -> Result<void, std::string> {
                 return unexpected(std::string("no link state"));
               },
               .on_run_event = {}})
      .plugin(logging_plugin("c"));
  auto result = build(failing_plugin);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "plugin b: no link state");
  // Set-up stops at the first failure: "c" was never reached, and build() itself reports the error
  // with the plugin's name in front.
  EXPECT_EQ(log_, std::vector<std::string>{"a: set-up"});

  log_.clear();
  AppBuilder failing_hook;
  failing_hook.plugin(logging_plugin("a")).setup([](App&) -> Result<void, std::string> {
    return unexpected(std::string("no bridge"));
  });
  // Here build() succeeds, because the app's hook has not run yet; its error comes out of run().
  auto& app = built(build(failing_hook));
  auto ran = run_with_limit(app);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "the app's set-up: no bridge");
  EXPECT_EQ(log_, std::vector<std::string>{"a: set-up"});  // no ready event
}

// The menu-bar app: closing the last window asks to exit without a code, which a hook refuses;
// only the programmatic exit ends the loop.
TEST_F(AppTest, TheLastWindowClosingAsksToExitAndAHookCanRefuse) {
  AppBuilder builder;
  builder.plugin(logging_plugin("desktop", [](App& app, RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      app.create_window("main")->show();
      // Posted, so the close happens on a later turn of the loop and not inside the ready event.
      App::post_to_main([&app] { app.window("main")->perform(WindowOperation::close); });
    } else if (auto* request = std::get_if<ExitRequestedEvent>(&event)) {
      // Only requests without a code are refused. Refusing all of them would also stop exit(0)
      // below, and the loop would run into the time limit.
      if (!request->code) request->prevent_exit();
    } else if (auto* gone = std::get_if<WindowDestroyedEvent>(&event)) {
      // Still running after the refused request: end it the programmatic way.
      App::post_to_main([&app] { app.exit(0); });
      EXPECT_EQ(gone->label, "main");
    }
  }));
  auto& app = built(build(builder));
  auto ran = run_with_limit(app);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, 0);
  // The destroyed event comes before the request that the last window causes. The exit posted from
  // it therefore waits for a later turn, and the refused request appears between the two.
  EXPECT_EQ(log_without_focus(), (std::vector<std::string>{
                                     "desktop: set-up", "desktop: ready", "desktop: main destroyed",
                                     "desktop: exit requested without code",
                                     "desktop: exit requested 0", "desktop: exit 0"}));
}

TEST_F(AppTest, WithoutHooksTheAppEndsWithItsLastWindow) {
  AppBuilder builder;
  auto& app = built(build(builder));
  App::post_to_main([&app] {
    app.create_window("main")->show();
    app.create_window("splash")->show();
    app.window("main")->perform(WindowOperation::close);
    // Closing "main" leaves "splash" open, so the loop has to go on to reach this second close;
    // only then may the app end.
    App::post_to_main([&app] { app.window("splash")->perform(WindowOperation::close); });
  });
  auto ran = run_with_limit(app);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, 0);
  // The app forgets a window once it has closed, so looking up its label yields null.
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_EQ(app.window("splash"), nullptr);
}

TEST_F(AppTest, FocusFollowsTheActiveWindow) {
  AppBuilder builder;
  builder.plugin(logging_plugin("desktop"));
  auto& app = built(build(builder));
  auto* main = app.create_window("main");
  main->show();
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(main->gtk_window()); }));
  auto* splash = app.create_window("splash");
  splash->show();
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(splash->gtk_window()); }));
  // GTK may report a window active before the app's event is logged, so this waits for the fourth
  // line. The result is not checked, because the comparison below fails with the full log if a
  // line is missing.
  spin_until([&] { return log_.size() >= 4; });
  // There is no "ready" line: this test never calls run() and only turns the loop.
  EXPECT_EQ(log_, (std::vector<std::string>{"desktop: set-up", "desktop: main focused",
                                            "desktop: main unfocused", "desktop: splash focused"}));
}

// The first instance listens; a later start hands its links over (they arrive as
// "deep-link://new-url") or, without links, reopens the app; a later build is AlreadyRunning.
TEST_F(AppTest, DeepLinksReachTheFirstInstance) {
  // The socket lies in the test's own folder, so the test does not meet a real instance. The
  // folder has to exist before the app can listen there.
  const auto socket = data_ / "desktop-app.sock";
  fs::create_directories(data_);
  AppBuilder builder;
  builder.deep_links("vpnapp", {"--minimized", "VPNAPP://auth/app?code=1", "https://x.example"},
                     socket);
  builder.plugin(logging_plugin("desktop"));
  auto& app = built(build(builder));
  // The scheme matches without regard to case, and the link keeps its spelling. The flag and the
  // link of another scheme are left out.
  EXPECT_EQ(app.launch_links(), std::vector<std::string>{"VPNAPP://auth/app?code=1"});
  std::vector<json::Json> arrived;
  app.events().listen_app("deep-link://new-url",
                          [&](const json::Json& links) { arrived.push_back(links); });

  // Plays a later start within the same process: a second builder with the same socket finds the
  // first app listening.
  auto forward = [&](std::vector<std::string> arguments) {
    AppBuilder later;
    later.deep_links("vpnapp", std::move(arguments), socket);
    auto result = later.build(test::fixture_config(data_, {}));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(std::holds_alternative<AppBuilder::AlreadyRunning>(*result));
  };
  forward({"vpnapp://auth/app?token=x", "vpnapp:auth"});
  ASSERT_TRUE(spin_until([&] { return !arrived.empty(); }));
  // Both links arrive as one event holding an array, in the order they were given.
  EXPECT_EQ(arrived[0], json::Json::parse(R"(["vpnapp://auth/app?token=x", "vpnapp:auth"])"));

  forward({"--some-flag"});
  // Two lines are the set-up and the reopen. An argument that is not a link counts as a start
  // without links.
  ASSERT_TRUE(spin_until([&] { return log_.size() == 2; }));
  EXPECT_EQ(log_.back(), "desktop: reopen without a window");
  app.create_window("main")->show();
  forward({});
  // Showing the window may add focus lines, so the exact count is unknown here. The size check is
  // still needed: with two lines the last one is the earlier reopen, which would satisfy the
  // prefix test at once.
  ASSERT_TRUE(
      spin_until([&] { return log_.size() >= 3 && log_.back().starts_with("desktop: reopen"); }));
  EXPECT_EQ(log_.back(), "desktop: reopen with a window");
  EXPECT_EQ(arrived.size(), 1u);
}

TEST(LinksOfScheme, KeepsOnlyTheAppsScheme) {
  const std::vector<std::string> arguments = {
      "vpnapp://auth/app?code=1", "VpnApp:auth", "vpnapp",          "vpnappx://a", "--flag",
      "https://example.com",      "vpnapp:",     "/path/vpnapp://x"};
  EXPECT_EQ(links_of_scheme("vpnapp", arguments),
            (std::vector<std::string>{"vpnapp://auth/app?code=1", "VpnApp:auth", "vpnapp:"}));
}

// The link-opening facility's script: which clicks go to the opener, and that the default action
// of those (and only those) is cancelled.
TEST_F(AppTest, LinkClicksThatAskForANewWindowGoToTheOpener) {
  std::vector<std::string> opened;
  AppBuilder builder;
  builder.opener([&](std::string_view url) -> Result<void, std::string> {
    opened.emplace_back(url);
    return {};
  });
  auto& app = built(build(builder, {"opener:open_url"}));
  auto* main = app.create_window("main");
  main->show();
  // Turns the asynchronous eval into a blocking one by running the loop until the answer is there.
  // It returns JSON text, or "<failed>", which equals none of the expected values.
  auto eval = [&](const std::string& body) {
    std::optional<Result<std::string, std::string>> result;
    main->eval(body, [&](Result<std::string, std::string> r) { result = std::move(r); });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << body;
    return result && result->has_value() ? **result : std::string("<failed>");
  };
  // Asks again until the page reports its bridge ready; clicks made before that could not be
  // handed over.
  ASSERT_TRUE(spin_until([&] { return eval("return window.bridgeReady === true") == "true"; }));
  const struct {
    const char* href;
    const char* target;
    const char* modifiers;  // MouseEvent options
    bool handed;
  } cases[] = {
      {"https://example.com/a", "_blank", "", true},
      {"http://example.com/b", "", "ctrlKey: true", true},
      {"mailto:help@example.com", "", "shiftKey: true", true},
      {"tel:+15551234", "_blank", "", true},
      {"https://example.com/c", "", "", false},                     // same window
      {"ftp://example.com/d", "_blank", "", false},                 // scheme not opened
      {"https://example.com/e", "_blank", "metaKey: true", false},  // Command held
      {"https://example.com/f", "_blank", "altKey: true", false},   // Option held
      {"https://example.com/g", "_blank", "button: 1", false},      // not the primary button
  };
  // The page's own last listener cancels every navigation and reports whether the script had.
  eval(
      "window.addEventListener('click', (e) => { window.cancelled = e.defaultPrevented;"
      " e.preventDefault(); }); return 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    const auto before = opened.size();
    // A click dispatched by script runs all listeners before the call returns, so
    // `window.cancelled` is set when the body reads it. Empty `modifiers` leave a trailing comma
    // in the options, which JavaScript allows.
    const std::string body = std::string("const a = document.createElement('a'); a.href = '") +
                             c.href + "'; a.target = '" + c.target + "'; a.textContent = 'x';" +
                             "document.body.append(a); a.dispatchEvent(new MouseEvent('click', " +
                             "{bubbles: true, cancelable: true, " + c.modifiers +
                             "})); a.remove(); return window.cancelled";
    EXPECT_EQ(eval(body), c.handed ? "true" : "false");
    if (c.handed) {
      // The cancelled click is known at once, but the address reaches the opener through the loop,
      // so it is waited for.
      ASSERT_TRUE(spin_until([&] { return opened.size() == before + 1; }));
      // The page hands over the normalized address, so the expected one is put through the page's
      // own URL parser. Parsing the answer as JSON takes off its quotes.
      EXPECT_EQ(opened.back(),
                json::Json::parse(eval("return new URL('" + std::string(c.href) + "').href"))
                    .get<std::string>());
    }
  }
  // Four cases are marked as handed over, so the total also shows that none of the other five had
  // reached the opener by now.
  EXPECT_EQ(opened.size(), 4u);
}

}  // namespace
}  // namespace qv::webview::gtk
