#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_tray_world.hpp"

// The app's self-update in a desktop session: a copy of the built bundle that the user owns, in
// a folder the user may write (as a user's own installation is), started from there; the local
// service publishes the next build, made from that copy with a raised CFBundleVersion and signed
// with the build's throw-away release key. Skipped when the build has no update framework.
namespace qv::e2e {

class DesktopUpdateWorld : public DesktopTrayWorld {
 protected:
  static constexpr std::string_view kUpdateWindow = "Software Update";
  static constexpr int kSplashWidth = 420;
  static constexpr int kSplashHeight = 260;

  void SetUp() override;
  void TearDown() override;

  // The build's bundle, which the user's is a copy of.
  static std::filesystem::path built_bundle();
  // The user's bundle and its executable.
  std::filesystem::path bundle() const { return directory_ / "Applications" / "QuorvelVPN.app"; }
  std::filesystem::path executable() const { return bundle() / "Contents/MacOS/desktop-app"; }
  // The bundle's CFBundleVersion ("" when it cannot be read).
  static std::string build_of(const std::filesystem::path& bundle);
  // Where the framework downloads and unpacks an update.
  std::filesystem::path update_folder() const;
  // Where the splash runs its copy of the app from.
  std::filesystem::path splash_folder() const;

  // Processes whose executable lies in `folder` (a removed executable too).
  static std::vector<pid_t> processes_in(const std::filesystem::path& folder);

  // Publishes the next build made from the user's bundle; a fatal failure when it cannot.
  void publish_next_build();
  // Starts the user's bundle at login (no window) and waits until its updater started.
  void start_app_with_updater();
  // Clicks "Check for Updates…" in the tray's menu.
  void check_for_updates(const desktop_session::TrayHost& tray);
  // Presses Return in the update window as the user (xdotool): its default button.
  void press_default_button();
  // Waits for the update's splash: a window titled as the app, 420×260.
  std::optional<desktop_session::TopLevel> wait_for_splash(std::chrono::milliseconds bound) const {
    return wait_for_app_titled(true, bound);
  }
  // Waits for the app's own window (titled as the app, not the splash's size).
  std::optional<desktop_session::TopLevel> wait_for_app_window(
      std::chrono::milliseconds bound) const {
    return wait_for_app_titled(false, bound);
  }
  // Publishes the next build, starts the app, checks from the tray and waits for the update
  // window; the tray, or null after a failure.
  std::unique_ptr<desktop_session::TrayHost> offer_next_build();

  std::string first_build_;
  std::string next_build_;

 private:
  std::optional<desktop_session::TopLevel> wait_for_app_titled(
      bool splash, std::chrono::milliseconds bound) const;
};

}  // namespace qv::e2e
