#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/webview/gtk/app.hpp"

// Registers what the app is made of, in the order its start-up gives, and builds the App.
// Main thread only.

namespace qv::webview::gtk {

class AppBuilder {
 public:
  // The deep-link facility. The arguments of `scheme` (e.g. "vpnapp:…") among `arguments` are the
  // launch links. The first instance listens at `socket` (empty: deep_link_socket_path()); a
  // later start hands its links to it, none meaning a reopen, and build() gives AlreadyRunning.
  // A later start's links reach the app as "deep-link://new-url"; one without links as a
  // ReopenEvent.
  AppBuilder& deep_links(std::string scheme, std::vector<std::string> arguments,
                         std::filesystem::path socket = {});
  // The link-opening facility: a script in every page hands a click on an http, https, mailto or
  // tel link that targets a new window (or holds Control or Shift) to "opener:open_url", which,
  // when the permission table admits it, `open` serves.
  AppBuilder& opener(OpenUrl open);
  AppBuilder& plugin(Plugin plugin);
  // The app's set-up hook: runs once the loop is ready, before the plugins see ReadyEvent.
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  bool has_invoke_handler() const { return static_cast<bool>(handler_); }

  struct AlreadyRunning {};
  using Built = std::variant<std::unique_ptr<App>, AlreadyRunning>;

  // Hands the links over when an instance runs; otherwise opens the display, builds the app and
  // runs the plugins' set-ups in registration order. The error of the first set-up that fails,
  // or of the display or the deep-link socket, is the result.
  Result<Built, std::string> build(ShellConfig config);

 private:
  struct DeepLinkSettings {
    std::string scheme;
    std::vector<std::string> arguments;
    std::filesystem::path socket;
  };

  std::optional<DeepLinkSettings> deep_links_;
  OpenUrl open_url_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
};

// The arguments that are links of `scheme` (compared without regard to case), in order.
std::vector<std::string> links_of_scheme(std::string_view scheme,
                                         const std::vector<std::string>& arguments);

}  // namespace qv::webview::gtk
