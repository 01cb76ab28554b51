// The desktop app hosted by qv-ui-host, for tests: the app's own plugins, set-up hook and
// invoke handler answer the page, and the test drives the page with "eval" lines
// (testing/ui-host/README.md). Only for tests; the product is desktop-app.

#include <cstdio>
#include <string>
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
  qv::desktop::Shell shell(qv::desktop::Shell::session_options());
  shell.activate_extension();
  return qv::ui_host::run_host({argv + 1, argv + argc}, qv::desktop::make_app_builder(shell, {}));
}
