/*
 * Runs the process as either the normal app or the update splash, chosen from the arguments once
 * the failure policy is in place. Both ways get their configuration from the given ContextBuilder,
 * build a GTK app from it and return the result of its run as the exit code. They treat trouble
 * differently: the normal app ends through fail when building or running goes wrong, while the
 * splash logs the error and returns 0.
 */
#include "qv/desktop_shell/start_up.hpp"

#include <cstdio>
#include <thread>
#include <variant>

#include "qv/base/log.hpp"
#include "qv/desktop_shell/app_builder.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/launch.hpp"
#include "qv/desktop_shell/shell.hpp"
#include "qv/legacy_helper/legacy_helper.hpp"
#include "qv/webview/gtk/desktop.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;
constexpr std::string_view kStartUpLog = "qv_desktop";

// The reason goes to stderr here, so callers need only turn the empty result into
// kConfigurationFailed.
std::optional<app_config::Context> configuration(const ContextBuilder& build_context) {
  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "creating the app configuration failed: %s\n", context.error().c_str());
    return std::nullopt;
  }
  return std::move(*context);
}

int run_normal(const std::vector<std::string>& arguments, const ContextBuilder& build_context) {
  // Nothing waits for it: it may sit at the administrator prompt while the app runs.
  std::thread([] { legacy_helper::remove_1x_helper(); }).detach();
  // Declared before the builder and the app, so it is destroyed after them.
  Shell shell(Shell::session_options());
  shell.activate_extension();
  auto builder = make_app_builder(shell, {.deep_link_arguments = arguments});
  auto context = configuration(build_context);
  if (!context) return kConfigurationFailed;
  const auto storage = gtk::app_data_folder(context->config.identifier) / "webview";
  auto built = builder.build(shell_config(*context, storage));
  if (!built) fail("building the app: " + built.error());
  // Finding another instance is a normal outcome, so it ends with 0 and does not go through fail.
  if (std::holds_alternative<gtk::AppBuilder::AlreadyRunning>(*built)) return 0;
  auto& app = std::get<std::unique_ptr<gtk::App>>(*built);
  auto ran = app->run();
  if (!ran) fail(ran.error());
  return *ran;
}

int run_splash(const std::vector<std::string>& arguments, const ContextBuilder& build_context) {
  auto temporary = user_temporary_folder();
  if (!temporary) {
    base::log::error(kStartUpLog, "update splash: {}", temporary.error());
    return 0;
  }
  auto start = read_splash_start(arguments, *temporary);
  if (!start) {
    base::log::error(kStartUpLog, "update splash: missing arguments");
    return 0;
  }
  // Copied before start is moved into the builder on the next line; afterwards its members can no
  // longer be relied on.
  auto storage = start->webview_data;
  auto builder = make_splash_builder(std::move(*start), show_splash_page);
  auto context = configuration(build_context);
  if (!context) return kConfigurationFailed;
  auto config = shell_config(*context, storage);
  config.windows.push_back(splash_window_definition());
  auto built = builder.build(std::move(config));
  if (!built) {
    base::log::error(kStartUpLog, "update splash: {}", built.error());
    return 0;
  }
  auto& app = std::get<std::unique_ptr<gtk::App>>(*built);
  auto ran = app->run();
  if (!ran) {
    base::log::error(kStartUpLog, "update splash: {}", ran.error());
    return 0;
  }
  return *ran;
}

}  // namespace

int run(const std::vector<std::string>& arguments, const ContextBuilder& build_context) {
  // Comes before either path, so an uncaught exception in the splash is reported in the same way
  // as one in the app.
  install_failure_policy();
  if (is_splash_launch(arguments)) return run_splash(arguments, build_context);
  return run_normal(arguments, build_context);
}

}  // namespace qv::desktop_shell
