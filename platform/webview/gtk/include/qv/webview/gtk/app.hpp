#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/webview/asset_server.hpp"
#include "qv/webview/event_hub.hpp"
#include "qv/webview/ipc_router.hpp"
#include "qv/webview/permissions.hpp"
#include "qv/webview/run_event.hpp"
#include "qv/webview/window_definition.hpp"

// The application shell on GTK 3 and WebKitGTK: windows that show the embedded front-end from
// qv://localhost, take the page's calls on ipc://localhost/<command> and deliver events to it.
//
// Threads: everything here runs on the GTK main thread, except post_to_main() and events(), which
// any thread may use, and the Replies of invocations, which any thread may answer.

namespace qv::webview {
class DeepLinks;
}

namespace qv::webview::gtk {

class App;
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

// A set-up step; an error stops the app from starting.
using SetupHook = std::function<Result<void, std::string>(App&)>;
using RunEventHook = std::function<void(App&, RunEvent&)>;

// A part of the app with a name, an optional set-up (run in registration order while the app is
// built) and an optional hook that sees every run event.
struct Plugin {
  std::string name;
  SetupHook setup;
  RunEventHook on_run_event;
};

// Opens an address with the desktop's default handler (the link-opening facility).
using OpenUrl = std::function<Result<void, std::string>(std::string_view url)>;

class App {
 public:
  // Needs a display; the error says what is missing. An app made so has no plugins or hooks;
  // AppBuilder makes the full one.
  static Result<std::unique_ptr<App>, std::string> create(ShellConfig config,
                                                          InvokeHandler handler);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the window of that definition, hidden, loading its page (or `page` when given, e.g.
  // "index.html?splash=1"). Nullptr for a label with no definition or one already open.
  Window* create_window(std::string_view label, std::string_view page = {});
  Window* window(std::string_view label);
  bool has_visible_windows() const;

  EventHub& events() { return events_; }

  // The links of the app's scheme that this process was started with (the deep-link facility);
  // later ones arrive as the event "deep-link://new-url" with a JSON list of texts.
  const std::vector<std::string>& launch_links() const { return launch_links_; }

  // Runs `task` on the main thread soon; callable from any thread.
  static void post_to_main(std::function<void()> task);

  // The GTK loop. Once it is ready, the app's set-up hook runs, then the hooks see ReadyEvent.
  // Returns the exit code, or the set-up hook's error (the loop then stops at once).
  Result<int, std::string> run();
  // Asks the app to end with `code`: the hooks see ExitRequestedEvent with the code and may keep
  // it running; otherwise ExitEvent, and run() returns `code`.
  void exit(int code);
  // Stops the loop now, with no run events (tests and tools).
  void quit();

  // Called by the schemes, the windows and the deep-link listener.
  const AssetServer& assets() const { return assets_; }
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  void handle_ipc(IpcRequest request, Reply reply);
  void window_focus_changed(std::string_view label, bool focused);
  void window_closed(std::string_view label);
  void links_arrived(std::vector<std::string> links);

 private:
  friend class AppBuilder;
  App(ShellConfig config, InvokeHandler handler);

  void run_event(RunEvent event);
  void request_exit(std::optional<int> code);
  void stop_loop(int code);
  bool open_url_call(Invocation& call);

  // There is one app per process; tasks posted to the main loop find it here.
  static inline App* instance_ = nullptr;

  ShellConfig config_;
  InvokeHandler handler_;
  AssetServer assets_;
  EventHub events_;
  IpcRouter router_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;

  std::vector<Plugin> plugins_;
  SetupHook setup_;
  OpenUrl open_url_;  // empty without the link-opening facility
  std::vector<std::string> page_scripts_;
  std::unique_ptr<DeepLinks> deep_links_;
  std::vector<std::string> launch_links_;
  std::optional<std::string> setup_error_;
  int exit_code_ = 0;
  bool exiting_ = false;
};

}  // namespace qv::webview::gtk
