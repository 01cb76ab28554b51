#pragma once

// The browser protection's control on this machine: the browser proxy's unit through systemd
// (polkit approves), its configuration and sync on the browser-proxy daemon's socket, the
// product's group folder, and the desktop's default web browser.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/provider_sync.hpp"
#include "qv/native_browser_protection/control.hpp"

namespace qv::native_browser_protection {

struct SafariPlaces {
  std::filesystem::path socket = browser_core::kProviderSocket;
  std::filesystem::path group_folder = browser_core::kDefaultGroupFolder;
  // None: the product group's id.
  std::optional<gid_t> group{};
  // The app bundle's Contents folder; none: the running executable's bundle.
  std::optional<std::filesystem::path> bundle_contents{};
  // A D-Bus address for systemd; empty: the system bus.
  std::string bus_address{};
};

// "Library/SystemExtensions/<id>.systemextension/Contents" under the app's Contents.
std::filesystem::path proxy_bundle(const std::filesystem::path& app_contents);
// The browser proxy's executable inside the app: its daemon's program, the sync's only peer.
std::filesystem::path proxy_program(const std::filesystem::path& app_contents);
// The CFBundleVersion of the browser proxy's Info.plist inside the app; none when missing.
std::optional<std::string> proxy_bundle_version(const std::filesystem::path& app_contents);

// A control over this machine with `places`; it keeps its threads for its whole life.
std::shared_ptr<SafariControl> make_machine_control(SafariPlaces places);

}  // namespace qv::native_browser_protection
