#include "qv/app_config/config.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "qv/brand/brand.hpp"

namespace qv::app_config {
namespace {

// Checked when the program is built: the shell parses the version at start.
constexpr auto kSemVer = parse_semver(brand::kVersion);
static_assert(kSemVer.has_value(), "the brand's version must be a semantic version");

webview::WindowDefinition main_window() {
  // Every other setting keeps the definition's default.
  webview::WindowDefinition window;
  window.label = std::string(kMainWindow);
  window.create_at_start = false;
  window.page = "index.html";
  window.title = "Quorvel VPN";
  window.title_visible = false;
  window.title_bar = webview::TitleBarStyle::overlay;
  window.controls_position = webview::Point{18, 26};
  window.size = {900, 750};
  window.min_size = webview::Size{800, 600};
  return window;
}

webview::ContentSecurityPolicy content_security_policy() {
  // connect-src also names 'self' and media-src admits blob:, because WebKitGTK can neither
  // fetch the asset scheme nor play a video from it without them.
  return {
      {"default-src", "'self'"},     {"connect-src", "ipc: http://ipc.localhost 'self'"},
      {"font-src", "'self' data:"},  {"img-src", "'self' data:"},
      {"script-src", "'self'"},      {"style-src", "'self' 'unsafe-inline'"},
      {"media-src", "'self' blob:"},
  };
}

// The deep-link plugin's settings: the URL schemes the desktop registers.
std::string deep_link_settings(std::string_view scheme) {
  using Json = nlohmann::ordered_json;
  return Json{{"desktop", Json{{"schemes", Json::array({scheme})}}}}.dump();
}

}  // namespace

const webview::WindowDefinition* AppConfig::window(std::string_view label) const {
  auto it = std::ranges::find(windows, label, &webview::WindowDefinition::label);
  return it != windows.end() ? &*it : nullptr;
}

AppConfig app_config() {
  return {
      .product_name = std::string(brand::kBrand.short_name),
      .main_binary_name = "desktop-app",
      .version = std::string(brand::kVersion),
      .identifier = "com.bransk.quorvel.direct",
      .windows = {main_window()},
      .csp = content_security_policy(),
      .dev_url = "http://localhost:5173/",
      .frontend_dist = "../ui/dist",
      .icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.ico"},
      .plugins = {{.name = "deep-link", .json = deep_link_settings(brand::kBrand.url_scheme)}},
  };
}

PackageInfo package_info() {
  return {
      .name = std::string(brand::kBrand.short_name),
      .version = *kSemVer,
      .description = "The Quorvel VPN window (and tray icon on Windows)",
      .package_name = "qv-app",
      .authors = std::string(brand::kBrand.publisher),
  };
}

}  // namespace qv::app_config
