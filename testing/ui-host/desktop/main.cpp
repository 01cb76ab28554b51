// The desktop app hosted by qv-ui-host, for tests: the app's own plugins, set-up hook and
// invoke handler answer the page, and the test drives the page with "eval" lines
// (testing/ui-host/README.md). Only for tests; the product is desktop-app.
//
// Usage: qv-desktop-ui-host [--device-watch-pause <seconds>] [--safari-socket <path>]
//          [--safari-group-folder <path>] [--safari-group <gid>] [--safari-bundle <Contents>]
//          <qv-ui-host arguments>
// The --safari- options place the browser protection's daemon socket, group folder and group,
// and the app bundle that carries the browser proxy (this host lives in none).

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv/desktop_shell/app_builder.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/log_setup.hpp"
#include "qv/native_browser_protection/machine.hpp"
#include "qv/ui_host/host.hpp"

namespace {

std::optional<unsigned> positive_number(std::string_view text) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "%s\n", problem.c_str());
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto installed =
          qv::desktop_shell::install_desktop_logger(qv::desktop_shell::LogStream::StandardError);
      !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
    return 1;
  }
  qv::desktop_shell::install_failure_policy();
  auto options = qv::desktop_shell::Shell::session_options();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  qv::native_browser_protection::SafariPlaces places;
  bool placed = false;
  while (arguments.size() >= 2 &&
         (arguments[0] == "--device-watch-pause" || arguments[0].starts_with("--safari-"))) {
    const std::string flag = arguments[0];
    const std::string value = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
    if (flag == "--device-watch-pause") {
      const auto seconds = positive_number(value);
      if (!seconds) return usage("--device-watch-pause: a whole number of seconds above 0");
      options.device_watch_pause = std::chrono::seconds(*seconds);
      continue;
    }
    placed = true;
    if (flag == "--safari-socket") {
      places.socket = value;
    } else if (flag == "--safari-group-folder") {
      places.group_folder = value;
    } else if (flag == "--safari-group") {
      const auto gid = positive_number(value);
      if (!gid) return usage("--safari-group: a group id above 0");
      places.group = static_cast<gid_t>(*gid);
    } else if (flag == "--safari-bundle") {
      places.bundle_contents = value;
    } else {
      return usage(flag + ": not an option");
    }
  }
  if (placed)
    qv::native_browser_protection::install_safari_control(
        qv::native_browser_protection::make_machine_control(places));
  qv::desktop_shell::Shell shell(std::move(options));
  shell.activate_extension();
  return qv::ui_host::run_host(arguments, qv::desktop_shell::make_app_builder(shell, {}));
}
