#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/webview/ipc_router.hpp"
#include "qv/webview/window_definition.hpp"

// One GTK window holding one web view, built from a WindowDefinition. Main thread only.
//
// The web view has its own persistent storage folder, a document-start script that sets
// window.__QV_PLATFORM__ = "macos", developer tools only when asked, and a navigation policy that
// keeps it on the app's origin unless the app's hooks decide otherwise: a link, a script or a file
// dropped on the window never replaces the page with anything the policy refuses. New windows are
// always refused.

namespace qv::webview::gtk {

class App;

// Straight RGBA, each 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

// The app's say over what the web view loads. Each runs on the main thread; an empty one keeps the
// shell's default.
struct PageHooks {
  // A navigation of any frame to `url`: true lets it load. Default: the app's origin only.
  std::function<bool(std::string_view url)> navigation;
  // A request for a new window (a link with a target, window.open), which is refused.
  std::function<void(std::string_view url)> new_window;
  // The main frame started loading `url`.
  std::function<void(std::string_view url)> page_load_started;
};

struct WindowOptions {
  std::optional<Color> background;  // of the window and the web view; none: the theme's
  PageHooks hooks;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class Window {
 public:
  Window(App& app, const WindowDefinition& definition, const std::string& data_folder,
         bool developer_tools, WindowOptions options = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // `page` is relative to the app's root, e.g. "index.html".
  void load(std::string_view page);
  // Any address, e.g. back to the app's page.
  void navigate(std::string_view url);
  // Shows the window and gives it focus.
  void show();
  void unminimize();
  bool visible() const;
  void perform(WindowOperation operation);

  // Logical points. The work area of the monitor the window is on, when known.
  std::optional<Rect> monitor_work_area() const;
  Size size() const;
  void resize(Size size);
  // Centres the window in its monitor's work area. Right after resize(), pass the new size: the
  // window's own follows only once the display has applied it.
  void center();
  void center(Size size);

  // Runs `body` as the body of an async function in the page and gives its result as JSON text
  // (undefined gives "null").
  using EvalDone = std::function<void(Result<std::string, std::string>)>;
  void eval(const std::string& body, EvalDone done);

  // Hands one event envelope to the page's window.__QV_EVENT__, as a string argument.
  void deliver_event(const std::string& envelope);

  // The origin of the page shown now: scheme "://" host [":" port].
  std::string origin() const;

  // Outlives the window: false once it has gone, for replies that arrive later.
  std::shared_ptr<const bool> alive() const { return alive_; }

 private:
  void connect_page_hooks();

  App& app_;
  std::string label_;
  PageHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::webview::gtk
