/*
 * Drives MenuBar through menu clicks, service events and window commands, with a fake standing in
 * for both the app and the VPN. Clicks and events go into the bar, which updates the shared Tray
 * and installs a new menu into the fake; tests then compare the recorded calls, the installed
 * items and the saved file. VPN work runs as coroutines on an io_context, so a test must call
 * run() before it looks at their results.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_menu/desktop_session.hpp"

namespace qv::desktop_menu {
namespace {

namespace ts = ipc::tunnel_state;
using base::log::Level;

// Only the location is filled in, as it is the part of the connection the menu shows.
ipc::TunnelState connected(std::string location) {
  ts::Connected state;
  state.info.location = std::move(location);
  return state;
}

// The VPN and the app as the menu sees them, recording every call.
struct Fake final : MenuBarHost {
  // Holds calls in the order they happen, so comparing it also checks the sequence. Installed
  // menus are counted in installs instead.
  std::vector<std::string> calls;
  bool signed_in_ = true;
  bool token = true;
  // The answer of both reconnect and connect; false stands for an attempt that didn't start.
  bool connect_answer = true;
  bool kill_switch_on = false;
  ipc::TunnelState state = ts::Disconnected{};
  std::optional<std::string> last = "london";
  std::vector<webview::MenuItem> menu;
  int installs = 0;

  bool signed_in() override { return signed_in_; }
  bool has_token() override { return token; }
  bool updater_started() override { return false; }
  void open_main_window() override { calls.push_back("open window"); }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  void emit(std::string_view event, std::string_view payload) override {
    calls.push_back(std::string(event) + " " + std::string(payload));
  }
  void check_for_updates() override { calls.push_back("check for updates"); }
  // Runs the work at once on the calling thread, so a menu update made outside a coroutine is
  // visible as soon as the call returns.
  void on_main(std::function<void()> work) override { work(); }
  void install_menu(std::vector<webview::MenuItem> items) override {
    menu = std::move(items);
    ++installs;
  }

  desktop_vpn::Vpn vpn() {
    desktop_vpn::Vpn vpn;
    // A coroutine lambda reaches its captures through the closure object, so the Vpn holding these
    // closures must stay alive until the coroutines it started have finished.
    vpn.reconnect = [this]() -> asio::awaitable<bool> {
      calls.push_back("reconnect");
      co_return connect_answer;
    };
    vpn.disconnect = [this]() -> asio::awaitable<void> {
      calls.push_back("disconnect");
      co_return;
    };
    // Leaves no entry in calls.
    vpn.sign_out = []() -> asio::awaitable<void> { co_return; };
    vpn.state = [this]() -> asio::awaitable<ipc::TunnelState> {
      calls.push_back("state");
      co_return state;
    };
    vpn.connect = [this](std::string location) -> asio::awaitable<bool> {
      calls.push_back("connect " + location);
      co_return connect_answer;
    };
    vpn.kill_switch = [this]() -> asio::awaitable<bool> {
      calls.push_back("kill switch");
      co_return kill_switch_on;
    };
    vpn.set_kill_switch = [this](bool on) -> asio::awaitable<bool> {
      calls.push_back(on ? "set kill switch on" : "set kill switch off");
      // Stored so that the kill switch read that follows a click returns the new value, as a real
      // service would.
      kill_switch_on = on;
      co_return true;
    };
    vpn.last_location = [this] {
      calls.push_back("last location");
      return last;
    };
    return vpn;
  }

  // Searches the top level only; the rows inside the location submenu aren't found. "(none)" makes
  // a missing item show up clearly in a failed comparison.
  std::string label(std::string_view id) const {
    for (const auto& item : menu) {
      if (item.id == id) return item.label;
    }
    return "(none)";
  }
  // The pointer refers into menu and is invalid after the next install_menu, which is why tests
  // ask again after each step.
  const webview::MenuItem* item(std::string_view id) const {
    for (const auto& item : menu) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
};

struct MenuBarTest : ::testing::Test {
  // Named after the running test, so tests don't share a locations file.
  std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "menu-bar" /
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
  Fake fake;
  asio::io_context io;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<MenuBar> bar;

  // Some tests call this again for a fresh tray and bar with no heard state. The fake isn't reset,
  // so its calls, menu and flags carry over.
  void SetUp() override {
    std::filesystem::remove_all(folder);
    tray = std::make_shared<Tray>(folder / kMenuLocationsFile, "en", MenuLocations{});
    bar = std::make_shared<MenuBar>(fake.vpn(), fake, io.get_executor(), tray);
  }
  void run() {
    // An io_context that has run out of work is stopped and would return from run at once; restart
    // lets one test run it several times.
    io.restart();
    io.run();
  }
};

TEST_F(MenuBarTest, ClickTable) {
  // An empty heard means the bar has been told no state yet, and an empty log means the click must
  // write nothing at info level.
  struct Case {
    std::string id;
    std::optional<ipc::TunnelState> heard;
    bool token;
    bool connect_answer;
    std::string log;
    std::vector<std::string> calls;
  };
  // With no heard state, or in Disconnecting, the toggle connects; in Blocked and Connected it
  // disconnects. A missing token opens the window without trying to connect, and a failed attempt
  // opens it afterwards. Location clicks end by reading the last location in each case, even when
  // no connection was tried. With the kill switch state unknown, a click turns it on.
  const Case cases[] = {
      {"open", {}, true, true, "menu bar: open", {"open window"}},
      {"quit", {}, true, true, "menu bar: quit", {"exit 0"}},
      {"toggle", {}, true, true, "menu bar: connect", {"reconnect"}},
      {"toggle",
       ts::Disconnecting{},
       true,
       false,
       "menu bar: connect",
       {"reconnect", "open window"}},
      {"toggle", ts::Disconnected{}, false, true, "menu bar: connect", {"open window"}},
      {"toggle", ts::Blocked{"x"}, true, true, "menu bar: disconnect", {"disconnect"}},
      {"toggle", connected("paris"), true, true, "menu bar: disconnect", {"disconnect"}},
      {"settings",
       {},
       true,
       true,
       "menu bar: settings",
       {"open window", "menu-open-page \"settings\""}},
      {"kill-switch",
       {},
       true,
       true,
       "menu bar: kill switch on",
       {"set kill switch on", "kill switch"}},
      {"location:paris",
       {},
       true,
       true,
       "menu bar: location paris",
       {"connect paris", "last location"}},
      {"all:dubai",
       {},
       true,
       false,
       "menu bar: location dubai",
       {"connect dubai", "open window", "last location"}},
      {"location:paris",
       {},
       false,
       true,
       "menu bar: location paris",
       {"open window", "last location"}},
      {"check-updates", {}, true, true, "", {"check for updates"}},
      {"status", {}, true, true, "", {}},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.heard) bar->apply_heard_state(*c.heard);
    // Drops the calls of the previous row, which the shared fake still holds.
    fake.calls.clear();
    fake.token = c.token;
    fake.connect_answer = c.connect_answer;
    // Starts after the heard state is applied, so the first record belongs to the click.
    base::log::Capture capture;
    bar->handle_menu_click(c.id);
    run();
    EXPECT_EQ(fake.calls, c.calls) << c.id;
    const auto records = capture.records();
    if (c.log.empty()) {
      for (const auto& record : records) EXPECT_NE(record.level, Level::info) << record.message;
    } else {
      ASSERT_FALSE(records.empty()) << c.id;
      EXPECT_EQ(records.front().message, c.log);
      EXPECT_EQ(records.front().level, Level::info);
    }
    // Only location ids contain a colon, so this picks the rows where connecting to a named place
    // fails. For "all:dubai" the colon is at 3 and the text from 4 on is "dubai".
    if (c.id.find(':') != std::string::npos && !(c.token && c.connect_answer)) {
      EXPECT_TRUE(capture.contains(
          Level::warn, "qv_desktop_menu",
          "menu bar: connecting to " + c.id.substr(c.id.find(':') + 1) + " did not start"));
    }
  }
}

// Without a token no connection starts, yet the last location is still read and the menu installed
// once with it.
TEST_F(MenuBarTest, ConnectClickRefreshesTheLastLocation) {
  fake.token = false;
  bar->handle_menu_click("location:paris");
  run();
  EXPECT_EQ(tray->snapshot().last_location, "london");
  EXPECT_EQ(fake.installs, 1);
}

TEST_F(MenuBarTest, KillSwitchClickFlipsTheKnownState) {
  // Set to match the event below, so the unchecked item at the end can only come from the click.
  fake.kill_switch_on = true;
  bar->on_service_event(R"({"type":"settings_changed","settings":{"kill_switch":true}})");
  ASSERT_TRUE(fake.item("kill-switch") != nullptr);
  EXPECT_TRUE(fake.item("kill-switch")->checked);
  // The known state is on, so the click asks for off and then reads the value back instead of
  // assuming it.
  bar->handle_menu_click("kill-switch");
  run();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"set kill switch off", "kill switch"}));
  EXPECT_FALSE(fake.item("kill-switch")->checked);
  EXPECT_TRUE(fake.item("kill-switch")->enabled);
}

TEST_F(MenuBarTest, PendingPageIsTakenOnce) {
  EXPECT_EQ(bar->take_page(), std::nullopt);
  // The page is pending as soon as the click returns; no run() is needed.
  bar->handle_menu_click("settings");
  EXPECT_EQ(bar->take_page(), "settings");
  EXPECT_EQ(bar->take_page(), std::nullopt);
}

TEST_F(MenuBarTest, HeardAtReadyFillsStateLocationAndKillSwitch) {
  fake.state = connected("osaka");
  fake.kill_switch_on = true;
  asio::co_spawn(io, bar->heard_at_ready(), asio::detached);
  run();
  // The three reads run one after the other in this order.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "last location", "kill switch"}));
  EXPECT_EQ(fake.label("status"), "Connected: Osaka");
  EXPECT_TRUE(fake.item("kill-switch")->checked);
  EXPECT_EQ(bar->heard(), fake.state);
  // A connected state learned at startup counts as a use of the location, just like one from an
  // event.
  EXPECT_EQ(tray->snapshot().recent, (std::vector<std::string>{"osaka"}));
  EXPECT_GE(fake.installs, 3);

  // A state heard from an event first is not overwritten by the ready read.
  SetUp();
  // Heard before the ready read, this must win over the Paris connection the fake reports, because
  // that answer may be older than the event.
  bar->apply_heard_state(ts::Disconnected{});
  fake.state = connected("paris");
  asio::co_spawn(io, bar->heard_at_ready(), asio::detached);
  run();
  EXPECT_EQ(fake.label("status"), "Disconnected");
}

TEST_F(MenuBarTest, ServiceEvents) {
  // The list starts full with five entries, so adding dubai at the front has to push out osaka,
  // the last one.
  tray->with_state([](TrayState& s) { s.recent = {"paris", "london", "milan", "spain", "osaka"}; });
  bar->on_service_event(
      R"({"type":"state_changed","state":{"type":"connected","info":{"location":"dubai","server":"s","server_endpoint":"e","internal_ipv4":"10.0.0.2","internal_ipv6":null,"dns_servers":[],"connected_at":1}}})");
  EXPECT_EQ(fake.label("status"), "Connected: Dubai");
  auto state = tray->snapshot();
  EXPECT_EQ(state.recent, (std::vector<std::string>{"dubai", "paris", "london", "milan", "spain"}));
  EXPECT_EQ(state.last_location, "dubai");
  EXPECT_EQ(read_menu_locations(folder / kMenuLocationsFile).recent, state.recent);

  // An unknown location changes neither list nor file, but the status line still follows.
  std::filesystem::remove(folder / kMenuLocationsFile);
  bar->on_service_event(
      R"({"type":"state_changed","state":{"type":"connected","info":{"location":"atlantis","server":"s","server_endpoint":"e","internal_ipv4":"10.0.0.2","internal_ipv6":null,"dns_servers":[],"connected_at":1}}})");
  EXPECT_EQ(fake.label("status"), "Connected: atlantis");
  EXPECT_EQ(tray->snapshot().recent, state.recent);
  EXPECT_FALSE(std::filesystem::exists(folder / kMenuLocationsFile));

  // Connecting adds nothing to the recent list.
  bar->on_service_event(
      R"({"type":"state_changed","state":{"type":"connecting","location":"miami"}})");
  // A location joins the list once connected, not when an attempt begins.
  EXPECT_EQ(tray->snapshot().recent, state.recent);
  EXPECT_EQ(fake.label("status"), "Connecting…");

  const auto installs = fake.installs;
  // Text that can't be parsed and an event of a type the menu doesn't use both leave the installed
  // menu alone.
  bar->on_service_event("not json");
  bar->on_service_event(R"({"type":"updating","version":"2.0"})");
  EXPECT_EQ(fake.installs, installs);
}

TEST_F(MenuBarTest, SettingsEventWithoutAKillSwitchDisablesTheItem) {
  bar->on_service_event(R"({"type":"settings_changed","settings":{"kill_switch":true}})");
  EXPECT_TRUE(fake.item("kill-switch")->enabled);
  // Settings without the field make the value unknown again rather than keeping the earlier one,
  // and build_menu disables the item for an unknown value.
  bar->on_service_event(R"({"type":"settings_changed","settings":{}})");
  EXPECT_FALSE(fake.item("kill-switch")->enabled);
}

TEST_F(MenuBarTest, WindowCommandsChangeTheListsAndTheLanguage) {
  // "atlantis" isn't in the catalog, so it must be gone from the saved favorites.
  bar->set_menu_locations({"london", "atlantis"}, {"paris"});
  EXPECT_EQ(read_menu_locations(folder / kMenuLocationsFile),
            (MenuLocations{{"london"}, {"paris"}}));
  bar->set_language("de");
  // No state has been heard, so the toggle carries the connect label, here in German. It is read
  // from the installed menu, which shows that a language change rebuilds it.
  EXPECT_EQ(fake.label("toggle"), "Verbinden");
}

// With a null tray there is no menu to install and no list to change, but the bar still remembers
// the heard state itself.
TEST(MenuBarWithoutTray, UpdatesAreNoOpsButHeardFollows) {
  Fake fake;
  asio::io_context io;
  auto bar = std::make_shared<MenuBar>(fake.vpn(), fake, io.get_executor(), nullptr);
  bar->apply_heard_state(ts::Disconnected{});
  bar->set_menu_locations({"paris"}, {});
  EXPECT_EQ(fake.installs, 0);
  EXPECT_EQ(bar->heard(), ipc::TunnelState(ts::Disconnected{}));
}

}  // namespace
}  // namespace qv::desktop_menu
