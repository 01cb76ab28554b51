#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/webview/ipc_router.hpp"
#include "qv/webview/window_definition.hpp"

// One GTK window holding one web view, built from a WindowDefinition. Main thread only.
//
// The web view has its own persistent storage folder, a document-start script that sets
// window.__QV_PLATFORM__ = "macos", developer tools only when asked, and a navigation policy that
// keeps it on the app's origin: a link, a script or a file dropped on the window never replaces
// the page with anything else.

namespace qv::webview::gtk {

class App;

class Window {
 public:
  Window(App& app, const WindowDefinition& definition, const std::string& data_folder,
         bool developer_tools);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // `page` is relative to the app's root, e.g. "index.html".
  void load(std::string_view page);
  void show();
  void perform(WindowOperation operation);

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
  App& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::webview::gtk
