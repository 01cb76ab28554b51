// The desktop app hosted by qv-ui-host, for tests: the app's own plugins, set-up hook and
// invoke handler answer the page, and the test drives the page with "eval" lines
// (testing/ui-host/README.md). Only for tests; the product is desktop-app.
//
// Usage: qv-desktop-ui-host [--device-watch-pause <seconds>] <qv-ui-host arguments>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv/desktop/app_builder.hpp"
#include "qv/desktop/failure_policy.hpp"
#include "qv/desktop/log_setup.hpp"
#include "qv/ui_host/host.hpp"

int main(int argc, char** argv) {
  if (auto installed = qv::desktop::install_desktop_logger(qv::desktop::LogStream::StandardError);
      !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
    return 1;
  }
  qv::desktop::install_failure_policy();
  auto options = qv::desktop::Shell::session_options();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() >= 2 && arguments[0] == "--device-watch-pause") {
    const std::string_view text = arguments[1];
    unsigned seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds == 0) {
      std::fprintf(stderr, "--device-watch-pause: a whole number of seconds above 0\n");
      return 64;
    }
    options.device_watch_pause = std::chrono::seconds(seconds);
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  qv::desktop::Shell shell(std::move(options));
  shell.activate_extension();
  return qv::ui_host::run_host(arguments, qv::desktop::make_app_builder(shell, {}));
}
