// The browser extension's native host: reads the extension's messages from standard input with
// native-messaging framing, hands each to the command router over the group folder's state,
// and writes the answers to standard output. One message at a time; a message over 1 MiB, a
// frame cut short or a closed input ends the host.
//
// Options: --group-dir <folder> (default /var/lib/quorvel/browser), --open-app-command
// <command> (how OPEN_APP starts the desktop app; nothing is started without one). The browser
// adds the extension's origin as an argument, which is ignored.

#include <fmt/core.h>
#include <unistd.h>

#include <string_view>

#include "native_messaging.hpp"
#include "open_app.hpp"
#include "qv/base/log.hpp"
#include "qv/brand/brand.hpp"
#include "qv/browser_core/command_router.hpp"
#include "qv/browser_core/group_folder.hpp"

namespace {

using qv::browser_core::ExtensionCommandRouter;

constexpr std::string_view kLog = "qv_browser_extension_host";
// One service request of the proxy (8 s) and a pass of its engine.
constexpr std::chrono::milliseconds kApplyTimeout{12'000};

struct Options {
  std::filesystem::path group_dir = qv::browser_core::kDefaultGroupFolder;
  std::string open_app_command;
};

std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag != "--group-dir" && flag != "--open-app-command") {
      if (flag.starts_with("--")) {
        fmt::print(stderr, "qv-browser-extension-host: unknown option {}\n", flag);
        return std::nullopt;
      }
      continue;  // the extension's origin
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "qv-browser-extension-host: {} needs a value\n", flag);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (flag == "--group-dir") {
      options.group_dir = value;
    } else {
      options.open_app_command = value;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_arguments(argc, argv);
  if (!options) return 2;
  const qv::browser_core::GroupFolder folder{.root = options->group_dir};
  if (auto ready = qv::browser_core::prepare_group_folder(folder); !ready) {
    qv::base::log::warn(kLog, "{}", ready.error().message());
  }
  const ExtensionCommandRouter router({
      .store = qv::browser_core::SharedStore(folder.state()),
      .notify_folder = folder.notify(),
      .version = std::string(qv::brand::kVersion),
      .applyTimeout = kApplyTimeout,
      .providerSync = std::nullopt,
      .openApp =
          [command = options->open_app_command](qv::browser_core::AppRoute route) {
            // The desktop app has no link that opens a screen: it is started as it is.
            qv::base::log::info(kLog, "opening the app for {}", qv::browser_core::to_text(route));
            if (command.empty()) return;
            if (auto failed = qv::browser_extension_host::split_and_start(command);
                !failed.empty()) {
              qv::base::log::warn(kLog, "{}", failed);
            }
          },
  });
  for (;;) {
    auto frame = qv::browser_extension_host::read_frame(STDIN_FILENO);
    if (!frame.message) {
      if (frame.end == qv::browser_extension_host::FrameEnd::closed) return 0;
      qv::base::log::warn(kLog, "ending: {}",
                          frame.end == qv::browser_extension_host::FrameEnd::too_long
                              ? "a message over 1 MiB"
                              : "a message cut short");
      return 1;
    }
    // Text that is no JSON is answered as a message without a version.
    auto message = qv::json::parse(*frame.message);
    const auto answer = router.handle(message ? *message : qv::json::Value::null());
    if (!qv::browser_extension_host::write_frame(STDOUT_FILENO, qv::json::compact(answer)))
      return 0;
  }
}
