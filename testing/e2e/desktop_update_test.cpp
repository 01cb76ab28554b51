// The app updates itself: the user's bundle under Xvfb checks through the tray's "Check for
// Updates…", the local service offers the next build signed with the build's release key, and
// the update window installs it now (with the splash and a relaunch) or when the app quits.

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>

#include "desktop_update_world.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopUpdateTest : public DesktopUpdateWorld {
 protected:
  // The app's exit, with the sanitizers' checks at exit on a loaded machine.
  static constexpr std::chrono::seconds kQuitBound{240};
  // The installer has ended, removed the update folder and, when asked, started the new build.
  bool installer_done(std::chrono::seconds bound) {
    return eventually(
        [&] { return !fs::exists(update_folder()) && processes_in(update_folder()).empty(); },
        bound);
  }
};

// "Install and Relaunch": the app quits, the splash shows while the installer swaps the bundle,
// the bundle's Info.plist carries the next build, the next build runs from the bundle with its
// window, and the update folder and the splash's copy are gone.
TEST_F(DesktopUpdateTest, InstallAndRelaunchSwapsTheBundleAndOpensTheNewBuild) {
  auto tray = offer_next_build();
  ASSERT_NE(tray, nullptr);
  ASSERT_FALSE(HasFailure());
  // The window offers the update only once it is downloaded, checked and unpacked.
  EXPECT_EQ(build_of(update_folder() / "extracted" / bundle().filename()), next_build_)
      << app_log();
  const pid_t old_app = desktop_app_->pid();

  ASSERT_NO_FATAL_FAILURE(press_default_button());
  const auto splash = wait_for_splash(kBound);
  EXPECT_TRUE(splash.has_value()) << "no 420×260 splash\n" << app_log();
  EXPECT_TRUE(eventually([&] { return !desktop_app_->running(); }, kQuitBound)) << app_log();
  EXPECT_EQ(desktop_app_->stop(), 0) << app_log();

  EXPECT_TRUE(eventually([&] { return build_of(bundle()) == next_build_; }, 120s))
      << read_text(bundle() / "Contents/Info.plist");
  EXPECT_TRUE(installer_done(60s)) << "the installer did not finish";
  std::vector<pid_t> running;
  EXPECT_TRUE(eventually(
      [&] {
        running = processes_in(bundle() / "Contents/MacOS");
        return !running.empty();
      },
      kBound))
      << "the new build did not open";
  EXPECT_THAT(running, ::testing::Not(::testing::Contains(old_app)));
  EXPECT_TRUE(wait_for_app_window(kBound).has_value()) << "the new build shows no window";
  // The splash ends once the new build runs, and takes its copy of the app with it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(splash_folder()); }, kBound));
  for (const auto& entry : fs::directory_iterator(bundle().parent_path())) {
    EXPECT_EQ(entry.path(), bundle()) << "left beside the bundle";
  }
}

// A wrong signature installs nothing: the check fails and the app keeps running its build.
// Checking again offers the real update; "Later" keeps it for the quit, and quitting from the
// tray installs it without reopening the app.
TEST_F(DesktopUpdateTest, AWrongSignatureInstallsNothingAndQuitInstallsWithoutReopening) {
  ASSERT_NO_FATAL_FAILURE(publish_next_build());
  auto feed = Json::parse(world_->service().updates().feed().value_or("{}"));
  auto signature = feed.value("signature", std::string());
  ASSERT_FALSE(signature.empty());
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  feed["signature"] = signature;
  world_->service().script("GET", "/api/latest", {.status = 200, .body = feed.dump()});

  ASSERT_NO_FATAL_FAILURE(start_app_with_updater());
  auto tray = attach_tray();
  ASSERT_NE(tray, nullptr);
  ASSERT_NO_FATAL_FAILURE(check_for_updates(*tray));
  auto window = wait_for_window(kUpdateWindow, kBound);
  ASSERT_TRUE(window.has_value()) << app_log();
  EXPECT_TRUE(wait_for_log("the update check failed", kBound)) << app_log();
  EXPECT_FALSE(fs::exists(update_folder() / "extracted")) << "a refused archive was unpacked";
  EXPECT_TRUE(desktop_app_->running());
  EXPECT_EQ(build_of(bundle()), first_build_);
  EXPECT_TRUE(processes_in(update_folder()).empty()) << "an installer started";

  // The failure's window closes with its button; the next check finds the real update.
  ASSERT_NO_FATAL_FAILURE(press_default_button());
  ASSERT_TRUE(eventually(
      [&] {
        auto display = desktop_session::XDisplay::open(session_->display());
        return display && !display->find(kUpdateWindow).has_value();
      },
      kBound));
  ASSERT_NO_FATAL_FAILURE(check_for_updates(*tray));
  window = wait_for_window(kUpdateWindow, kBound);
  ASSERT_TRUE(window.has_value()) << app_log();
  // Closing the offer is "Later": installed at the app's exit.
  desktop_session::XDisplay::open(session_->display())->request_close(window->id);
  EXPECT_TRUE(eventually([&] { return !processes_in(update_folder()).empty(); }, kBound))
      << "no installer waits for the quit\n"
      << app_log();
  EXPECT_TRUE(desktop_app_->running());
  EXPECT_EQ(build_of(bundle()), first_build_) << "installed while the app runs";

  const auto quit = tray->click({"Quit Quorvel VPN"});
  ASSERT_TRUE(quit.has_value()) << quit.error();
  EXPECT_TRUE(eventually([&] { return !desktop_app_->running(); }, kQuitBound)) << app_log();
  EXPECT_EQ(desktop_app_->stop(), 0) << app_log();
  EXPECT_TRUE(eventually([&] { return build_of(bundle()) == next_build_; }, 120s)) << app_log();
  // Once the installer has ended, a relaunch would already have started.
  EXPECT_TRUE(installer_done(60s)) << "the installer did not finish";
  EXPECT_THAT(processes_in(bundle() / "Contents/MacOS"), ::testing::IsEmpty())
      << "the app was reopened";
  EXPECT_TRUE(eventually([&] { return !fs::exists(splash_folder()); }, kBound));
}

}  // namespace
}  // namespace qv::e2e
