// The desktop app: the window and its commands, or, with --update-splash, the update's splash.

#include <cstdio>
#include <string>
#include <vector>

#include "qv/app_config/context.hpp"
#include "qv/desktop_shell/log_setup.hpp"
#include "qv/desktop_shell/start_up.hpp"

int main(int argc, char** argv) {
  if (auto installed = qv::desktop_shell::install_desktop_logger(); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
    return 1;
  }
  return qv::desktop_shell::run({argv + 1, argv + argc},
                                qv::app_config::build_context_on_config_thread);
}
