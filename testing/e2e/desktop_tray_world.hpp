#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_app_world.hpp"
#include "qv/desktop_session/tray_host.hpp"

// The desktop app's world read through its menu-bar icon: a user the local service knows,
// signed in with a session the service minted, and the panel's view of the icon (the tray host
// over the session bus).
namespace qv::e2e {

class DesktopTrayWorld : public DesktopAppWorld {
 protected:
  static constexpr std::string_view kTitle = "Quorvel VPN";
  static constexpr std::chrono::seconds kBound{60};
  // An ASan build's leak check at exit symbolises for minutes on a loaded machine.
  static constexpr std::chrono::seconds kExitBound{240};
  static constexpr std::string_view kEmail = "tray@example.com";
  static constexpr std::string_view kPassword = "tray-password-1";
  static constexpr std::string_view kDevice = "tray-test-device";

  void SetUp() override;

  // The panel's view of the app's icon (the newest that registered); null on failure.
  std::unique_ptr<desktop_session::TrayHost> attach_tray();

  // The status line: the menu's first entry.
  static std::string status_line(const desktop_session::TrayEntry& menu);

  // Waits for the status line to read `text`; a failure shows the menu.
  ::testing::AssertionResult status_reads(const desktop_session::TrayHost& tray,
                                          std::string_view text,
                                          std::chrono::milliseconds bound = kBound);

  // Waits until the entry at `label` satisfies `holds`; a failure shows the menu.
  ::testing::AssertionResult entry_becomes(
      const desktop_session::TrayHost& tray, std::string_view label,
      const std::function<bool(const desktop_session::TrayEntry&)>& holds,
      std::chrono::milliseconds bound = kBound);

  // The tunnel's configuration as the app last saved it: its kill-switch flag
  // (include_all_networks) and whether On-Demand is on; none when it cannot be read.
  struct Armed {
    bool include_all_networks = false;
    bool on_demand = false;
    friend bool operator==(const Armed&, const Armed&) = default;
  };
  std::optional<Armed> armed();

  std::filesystem::path menu_locations_file() const {
    return data_folder() / "menu-locations.json";
  }
};

}  // namespace qv::e2e
