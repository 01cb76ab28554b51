/*
 * Filters what a browser about to be started receives: its command line and its environment. Both
 * filters are allow-lists keyed on the name before the first "=", so a new switch or variable does
 * not get through until it is added to the matching table. A bad switch is reported back for the
 * caller to act on, while an unlisted variable is dropped without notice.
 */
#include "browser_launch_policy.hpp"

#include <algorithm>
#include <array>

namespace qv::browser_daemon {
namespace {

using namespace std::string_view_literals;

// The switches of the product's launches: the test browser's driver and its Chromium driver,
// the demo and the world tests. A value after "=" is free: none of them names a program.
constexpr auto kAllowedSwitches = std::to_array({
    "allow-pre-commit-input"sv,
    "blink-settings"sv,
    "disable-back-forward-cache"sv,
    "disable-background-networking"sv,
    "disable-background-timer-throttling"sv,
    "disable-backgrounding-occluded-windows"sv,
    "disable-breakpad"sv,
    "disable-component-extensions-with-background-pages"sv,
    "disable-component-update"sv,
    "disable-default-apps"sv,
    "disable-dev-shm-usage"sv,
    "disable-edgeupdater"sv,
    "disable-extensions"sv,
    "disable-extensions-except"sv,
    "disable-features"sv,
    "disable-field-trial-config"sv,
    "disable-gpu"sv,
    "disable-hang-monitor"sv,
    "disable-infobars"sv,
    "disable-ipc-flooding-protection"sv,
    "disable-popup-blocking"sv,
    "disable-prompt-on-repost"sv,
    "disable-renderer-backgrounding"sv,
    "disable-search-engine-choice-screen"sv,
    "disable-stack-profiler"sv,
    "disable-sync"sv,
    "disable-updater-scheduler"sv,
    "do-not-de-elevate"sv,
    "edge-skip-compat-layer-relaunch"sv,
    "enable-features"sv,
    "enable-unsafe-swiftshader"sv,
    "force-color-profile"sv,
    "headless"sv,
    "hide-scrollbars"sv,
    "load-extension"sv,
    "metrics-recording-only"sv,
    "mute-audio"sv,
    "no-default-browser-check"sv,
    "no-first-run"sv,
    "no-sandbox"sv,
    "no-service-autorun"sv,
    "no-startup-window"sv,
    "optimization-guide-performance-class"sv,
    "origin-to-force-quic-on"sv,
    "password-store"sv,
    // The driver's own pipe, open only in the process that started the browser.
    "remote-debugging-pipe"sv,
    "unsafely-disable-devtools-self-xss-warnings"sv,
    "use-mock-keychain"sv,
    "user-data-dir"sv,
});

// Compared whole and case-sensitively; the LC_ family is matched by prefix in browser_environment
// instead.
constexpr auto kKeptVariables = std::to_array({
    "DISPLAY"sv,
    "WAYLAND_DISPLAY"sv,
    "XDG_RUNTIME_DIR"sv,
    "HOME"sv,
    "LANG"sv,
    "DBUS_SESSION_BUS_ADDRESS"sv,
});

bool allowed_switch(std::string_view argument) {
  // A single-dash spelling such as "-headless" fails here, although "headless" is listed.
  if (!argument.starts_with("--")) return false;
  // In "--headless=new" the "=" is at 10, so 8 characters are taken: "headless". Without "=", find
  // gives npos, and npos - 2 still exceeds the argument's length, so substr takes the rest.
  const auto name = argument.substr(2, argument.find('=') - 2);
  return std::find(kAllowedSwitches.begin(), kAllowedSwitches.end(), name) !=
         kAllowedSwitches.end();
}

}  // namespace

std::optional<std::string> refused_argument(const std::vector<std::string_view>& arguments) {
  for (const auto argument : arguments) {
    // Everything else is an address or a page to open.
    if (argument.starts_with("-") && !allowed_switch(argument)) return std::string(argument);
  }
  return std::nullopt;
}

std::vector<std::string> browser_environment(const char* const* environment) {
  std::vector<std::string> kept;
  // A null environment gives an empty list; otherwise the array must end with a null pointer.
  for (auto variable = environment; variable && *variable; ++variable) {
    const std::string_view entry(*variable);
    const auto name = entry.substr(0, entry.find('='));
    // Without "=", the name is the whole entry, which is no variable.
    if (name.size() == entry.size()) continue;
    if (name.starts_with("LC_") ||
        std::find(kKeptVariables.begin(), kKeptVariables.end(), name) != kKeptVariables.end()) {
      // Copied, so the result does not depend on the environment's storage.
      kept.emplace_back(entry);
    }
  }
  return kept;
}

}  // namespace qv::browser_daemon
