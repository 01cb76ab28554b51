// The tunnel extension's activation as the app starts on a machine where it does not run yet:
// the app's builder in the ui host, under Xvfb, as the user, talks to a stand-in for systemd on
// a private system bus (named by DBUS_SYSTEM_BUS_ADDRESS); the stand-in asks for authorization
// until the test approves, and its start of the unit runs the real tunnel-extension in the
// machine.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <sstream>
#include <string>

#include "desktop_app_world.hpp"
#include "fake_systemd_unit.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUnit = "quorvel-tunnel-extension.service";
constexpr auto kBound = 90s;

class DesktopActivationTest : public DesktopAppWorld {
 protected:
  DesktopActivationTest() {
    allowed_executable_ = QV_DESKTOP_UI_HOST;
    extension_at_set_up_ = false;
  }

  void SetUp() override {
    DesktopAppWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // In the machine, with the session user's passwd entry (the bus looks its callers up).
    auto started = FakeSystemdUnit::start(world_->machine().name(), user_.prefix, directory_, kUnit,
                                          extension_command(), kBound);
    ASSERT_TRUE(started.has_value()) << started.error();
    unit_ = std::move(*started);
    systemd_ = unit_.systemd.get();
    bus_address_ = unit_.bus_address;
  }

  void TearDown() override {
    // The app first, so that no call waits on the bus; then the unit's program.
    if (HasFailure()) std::cerr << "--- ui host log\n" << app_log() << systemd_log();
    driven_.reset();
    if (systemd_) systemd_->stop(20s);
    unit_.systemd.reset();
    systemd_ = nullptr;
    DesktopAppWorld::TearDown();
  }

  std::string systemd_log() const { return unit_.log("tunnel-extension"); }

  // The first line of the stand-in from `from` on that starts with `prefix`.
  std::optional<std::string> said(std::string_view prefix, std::size_t from = 0) {
    return unit_.said(prefix, kBound, from);
  }

  // The app's service status as the page reads it, once `match` accepts it (else the last one).
  Json status_when(const std::function<bool(const Json&)>& match) {
    Json status;
    eventually(
        [&] {
          const Json answer = page_command("service_status", Json::object());
          if (!answer.contains("result") || answer["result"].size() != 2) return false;
          status = answer["result"][1];
          return match(status);
        },
        kBound);
    return status;
  }

  static bool awaits_approval(const Json& status) {
    return status.is_object() && !status.value("connected", true) && status.contains("setup") &&
           status["setup"].value("kind", "") == "approval";
  }
  static bool ready(const Json& status) {
    return status.is_object() && status.value("connected", false) && !status.contains("setup");
  }

  // Takes the window's focus away and gives it back, as a user switching to another app and
  // back does; waits until the app has heard it.
  void focus_again() {
    const auto window = wait_for_window("Quorvel VPN", kBound);
    ASSERT_TRUE(window.has_value()) << app_log();
    const auto root = session_->run({"xwininfo", "-root", "-int"});
    ASSERT_TRUE(root.has_value()) << root.error();
    std::istringstream words(root->text.substr(root->text.find("Window id:") + 10));
    std::string root_id;
    words >> root_id;
    const auto from = driven_->lines().size();
    for (const auto& id : {root_id, std::to_string(window->id)}) {
      const auto focused = session_->run({"xdotool", "windowfocus", "--sync", id});
      ASSERT_TRUE(focused.has_value()) << focused.error();
      ASSERT_EQ(focused->status, 0) << focused->text;
    }
    ASSERT_TRUE(driven_
                    ->wait_for(
                        [](std::string_view line) {
                          const Json parsed = Json::parse(line, nullptr, false);
                          return parsed.is_object() && parsed.value("run-event", "") == "focus" &&
                                 parsed.value("focused", false);
                        },
                        kBound, from)
                    .has_value())
        << app_log();
  }

  FakeSystemdUnit unit_;
  world::Conversation* systemd_ = nullptr;
  std::string bus_address_;
};

TEST_F(DesktopActivationTest, TheExtensionRunsOnceApprovedAndAStoppedUnitShowsWhenTheAppIsBack) {
  ASSERT_NO_FATAL_FAILURE(start_hosted_app({}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_}));

  // Enabling the unit needs an administrator: the app shows the approval step while asking.
  ASSERT_TRUE(said("asked ").has_value()) << systemd_log();
  const Json asking = status_when(awaits_approval);
  EXPECT_TRUE(awaits_approval(asking)) << asking.dump();
  EXPECT_FALSE(fs::exists(socket_path()));

  // Approved: the unit starts the extension, and the app is ready.
  const auto before = systemd_->lines().size();
  ASSERT_TRUE(systemd_->send("approve"));
  ASSERT_TRUE(said("started ", before).has_value()) << systemd_log();
  const Json approved = status_when(ready);
  ASSERT_TRUE(ready(approved)) << approved.dump() << systemd_log();

  // A connect works through the extension the unit runs.
  const Json connected = page_command("vpn_connect", {{"location", kLocation}}, 150s);
  ASSERT_TRUE(connected.contains("result") && connected["result"].is_array() &&
              connected["result"][0] == Json(200))
      << connected.dump() << "\n"
      << systemd_log();
  ASSERT_EQ(wait_for_state("connected", 30s).value("type", ""), "connected") << systemd_log();
  const auto ping = ping_target();
  EXPECT_EQ(ping.status, 0) << ping.text;
  const Json disconnected = page_command("vpn_disconnect", Json::object(), 60s);
  EXPECT_TRUE(disconnected.contains("result") && disconnected["result"].is_array() &&
              disconnected["result"][0] == Json(200))
      << disconnected.dump();
  wait_until_down();

  // The unit stops while the app is in the background; coming back, the app shows it.
  const auto running = systemd_->lines().size();
  ASSERT_TRUE(systemd_->send("stop"));
  ASSERT_TRUE(said("stopped", running).has_value()) << systemd_log();
  ASSERT_NO_FATAL_FAILURE(focus_again());
  const Json stopped = status_when(awaits_approval);
  EXPECT_TRUE(awaits_approval(stopped)) << stopped.dump() << systemd_log();
}

}  // namespace
}  // namespace qv::e2e
