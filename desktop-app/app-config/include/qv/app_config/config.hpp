#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/app_config/semver.hpp"
#include "qv/webview/assets.hpp"
#include "qv/webview/csp.hpp"
#include "qv/webview/permissions.hpp"
#include "qv/webview/window_definition.hpp"

// The desktop app's configuration record: who the app is, its one window, what the page may
// load and invoke, and the embedded front-end. Compiled in; nothing is read at run time.

namespace qv::app_config {

inline constexpr std::string_view kMainWindow = "main";

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct Plugin {
  std::string name;
  std::string json;  // the plugin's settings object
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<webview::WindowDefinition> windows;
  webview::ContentSecurityPolicy csp;
  std::string dev_url;        // the development server a Debug build may load from
  std::string frontend_dist;  // relative to the app's folder; embedded by a release build
  std::vector<std::string> icon_files;
  std::vector<Plugin> plugins;

  // The definition labelled `label`, or nullptr.
  const webview::WindowDefinition* window(std::string_view label) const;
};

// The default window icon: straight RGBA, row by row.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  Icon default_window_icon;
  webview::AssetTable assets;
  std::vector<webview::Permission> permissions;  // the app's manifest, ordered by identifier
  webview::PermissionTable acl;
};

AppConfig app_config();
PackageInfo package_info();

}  // namespace qv::app_config
