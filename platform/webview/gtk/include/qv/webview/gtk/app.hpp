#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/webview/asset_server.hpp"
#include "qv/webview/event_hub.hpp"
#include "qv/webview/ipc_router.hpp"
#include "qv/webview/permissions.hpp"
#include "qv/webview/window_definition.hpp"

// The application shell on GTK 3 and WebKitGTK: windows that show the embedded front-end from
// qv://localhost, take the page's calls on ipc://localhost/<command> and deliver events to it.
//
// Threads: everything here runs on the GTK main thread, except post_to_main() and events(), which
// any thread may use, and the Replies of invocations, which any thread may answer.

namespace qv::webview::gtk {

class Window;

struct ShellConfig {
  std::string app_version;
  std::vector<WindowDefinition> windows;
  ContentSecurityPolicy csp;
  AssetTable assets;
  PermissionTable acl;
  // Origins whose pages count as the app's own.
  std::vector<std::string> local_origins = {"qv://localhost"};
  // Each window keeps its storage in <data_folder>/<label>.
  std::filesystem::path data_folder;
  bool developer_tools = false;
};

// Serves an admitted app command; false when the app has no handler for the name (the page then
// hears "Command {name} not found"). Runs on the main thread; may keep the Reply for later.
using InvokeHandler = std::function<bool(Invocation&)>;

class App {
 public:
  // Needs a display; the error says what is missing.
  static Result<std::unique_ptr<App>, std::string> create(ShellConfig config,
                                                          InvokeHandler handler);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the window of that definition, hidden, loading its page (or `page` when given, e.g.
  // "index.html?splash=1"). Nullptr for a label with no definition or one already open.
  Window* create_window(std::string_view label, std::string_view page = {});
  Window* window(std::string_view label);

  EventHub& events() { return events_; }

  // Runs `task` on the main thread soon; callable from any thread.
  static void post_to_main(std::function<void()> task);

  // The GTK loop, until quit().
  void run();
  void quit();

  // Called by the schemes and windows.
  const AssetServer& assets() const { return assets_; }
  void handle_ipc(IpcRequest request, Reply reply);
  void window_closed(std::string_view label);

 private:
  App(ShellConfig config, InvokeHandler handler);

  // There is one app per process; tasks posted to the main loop find it here.
  static inline App* instance_ = nullptr;

  ShellConfig config_;
  InvokeHandler handler_;
  AssetServer assets_;
  EventHub events_;
  IpcRouter router_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace qv::webview::gtk
