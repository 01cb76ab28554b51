// The browser protection from the app's window, as the user in a desktop session under Xvfb:
// the app's builder in the ui host turns it on and off through the page, against a stand-in
// for systemd on a private system bus whose one unit, the browser proxy's, runs the real
// browser-proxy daemon from the app's bundle. The user's group is the product group that the
// daemon and the group folder admit; the ui host is the product executable it serves.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "desktop_app_world.hpp"
#include "fake_systemd_unit.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_core/signal.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUnit = "quorvel-browser-proxy.service";
constexpr std::string_view kProxyBundle =
    "Library/SystemExtensions/com.bransk.quorvel.direct.browser-proxy.systemextension/Contents";
constexpr auto kBound = 90s;

class DesktopBrowserProtectionTest : public DesktopAppWorld {
 protected:
  DesktopBrowserProtectionTest() { allowed_executable_ = QV_DESKTOP_UI_HOST; }

  void SetUp() override {
    DesktopAppWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(make_bundle());
    auto started = FakeSystemdUnit::start(
        world_->machine().name(), user_.prefix, directory_, kUnit,
        {proxy_program().native(), "--socket", proxy_socket().native(), "--group-folder",
         group_folder().native(), "--identity-folder", (directory_ / "browser-identity").native(),
         "--allowed-group", std::to_string(kGroupId), "--product-executable", QV_DESKTOP_UI_HOST,
         "--product-executable", QV_BROWSER_PROXY_CTL},
        kBound);
    ASSERT_TRUE(started.has_value()) << started.error();
    systemd_ = std::move(*started);
    // The user approves every request of the app at once.
    ASSERT_TRUE(systemd_.systemd->send("approve"));
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "--- ui host log\n" << app_log() << systemd_log();
    driven_.reset();
    if (systemd_.systemd) systemd_.systemd->stop(20s);
    systemd_.systemd.reset();
    DesktopAppWorld::TearDown();
  }

  // The app's bundle as installed: the browser proxy's Info.plist from the build's bundle and
  // its program, root's.
  void make_bundle() {
    const auto built = fs::path(QV_DESKTOP_APP).parent_path().parent_path() / kProxyBundle;
    fs::create_directories(proxy_program().parent_path());
    fs::copy_file(built / "Info.plist", bundle_contents() / kProxyBundle / "Info.plist");
    fs::copy_file(QV_BROWSER_PROXY, proxy_program());
  }

  fs::path bundle_contents() const { return directory_ / "QuorvelVPN.app" / "Contents"; }
  fs::path proxy_program() const {
    return bundle_contents() / kProxyBundle / "MacOS" / "browser-proxy";
  }
  fs::path proxy_socket() const { return directory_ / "browser-run" / "browser-proxy.sock"; }
  fs::path group_folder() const { return directory_ / "browser-group"; }
  fs::path state_folder() const { return group_folder() / "state"; }
  browser_core::SharedStore proxy_state() const {
    return browser_core::SharedStore(state_folder());
  }
  std::string systemd_log() const { return systemd_.log("browser-proxy"); }
  std::optional<std::string> said(std::string_view prefix) const {
    return systemd_.said(prefix, kBound);
  }

  void start_app() {
    start_hosted_app({"--safari-socket", proxy_socket().native(), "--safari-group-folder",
                      group_folder().native(), "--safari-group", std::to_string(kGroupId),
                      "--safari-bundle", bundle_contents().native()},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + systemd_.bus_address});
  }

  // The daemon's stored configuration as its client prints it.
  std::string daemon_configuration() {
    const auto loaded =
        in_machine({QV_BROWSER_PROXY_CTL, "--socket", proxy_socket().native(), "--proxy-program",
                    proxy_program().native(), "--timeout", "30000", "load"});
    EXPECT_EQ(loaded.status, 0) << loaded.text;
    return loaded.text;
  }

  Json state_file(std::string_view name) const {
    return Json::parse(read_text(state_folder() / name), nullptr, false);
  }
  ino_t inode(std::string_view name) const {
    struct stat info {};
    if (::stat((state_folder() / name).c_str(), &info) != 0) return 0;
    return info.st_ino;
  }

  FakeSystemdUnit systemd_;
};

TEST_F(DesktopBrowserProtectionTest, ThePageTurnsTheProtectionOnAndOffThroughTheRealDaemon) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  // At ready the app tells how the protection stands: nothing configured yet.
  ASSERT_TRUE(wait_for_log("Safari protection at start: ", kBound)) << app_log();
  EXPECT_THAT(app_log(), ::testing::HasSubstr("configured false, Safari extension not seen)"));

  // One press activates the unit, waits for the daemon it runs to serve, saves and starts the
  // configuration in it and syncs.
  const Json enabled = answered("safari_enable", Json::object(), 200s);
  ASSERT_TRUE(said("started ").has_value()) << systemd_log();
  EXPECT_EQ(enabled.value("supported", false), true) << enabled.dump();
  EXPECT_EQ(enabled.value("lastAttemptFailed", true), false) << enabled.dump();
  EXPECT_EQ(enabled.value("configured", false), true) << enabled.dump();
  EXPECT_EQ(enabled["problem"], Json()) << enabled.dump();
  EXPECT_THAT(daemon_configuration(), ::testing::HasSubstr("Quorvel Safari Protection"));
  for (const char* name : {"runtime.json", "servers.json"}) {
    EXPECT_TRUE(fs::exists(state_folder() / name)) << name;
  }

  // Running, as the window reads it; the web extension's stamp shows.
  proxy_state().noteExtensionSeen(
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  Json state;
  ASSERT_TRUE(eventually(
      [&] {
        state = answered("safari_state");
        return state.value("proxy", "") == "running";
      },
      kBound))
      << state.dump() << systemd_log();
  EXPECT_EQ(state.value("systemExtension", ""), "allowed") << state.dump();
  EXPECT_EQ(state.value("safariExtension", false), true) << state.dump();
  EXPECT_EQ(state.value("awaitingApproval", true), false) << state.dump();

  // The browser's sign-in arrives at the proxy; its runtime notification makes the app sync,
  // which mirrors the snapshot's account.
  ASSERT_TRUE(proxy_state().writeAccount(
      browser_core::Account{.name = "E2E", .email = "e2e@example.com", .plan = "plus", .lab = {}}));
  const auto before = inode("account.json");
  browser_core::post(browser_core::Signal::runtime, group_folder() / "notify");
  EXPECT_TRUE(eventually([&] { return inode("account.json") != before; }, kBound)) << systemd_log();
  EXPECT_EQ(state_file("account.json").value("email", ""), "e2e@example.com");
  EXPECT_TRUE(fs::exists(state_folder() / "runtime.json"));
  EXPECT_TRUE(fs::exists(state_folder() / "servers.json"));

  // Off: not desired under a raised revision, the stamp gone, the configuration removed.
  const Json earlier = state_file("settings.json");
  const auto rev = earlier.is_object() ? earlier.value("rev", 0) : 0;
  const Json disabled = answered("safari_disable", Json::object(), 150s);
  EXPECT_EQ(disabled.value("configured", true), false) << disabled.dump();
  EXPECT_EQ(disabled.value("proxy", ""), "off") << disabled.dump();
  const Json settings = state_file("settings.json");
  EXPECT_EQ(settings.value("desired", true), false) << settings.dump();
  EXPECT_GT(settings.value("rev", -1), rev) << settings.dump();
  EXPECT_FALSE(fs::exists(state_folder() / "extension.json"));
  EXPECT_THAT(daemon_configuration(), ::testing::Not(::testing::HasSubstr("Quorvel Safari")));
}

}  // namespace
}  // namespace qv::e2e
