#pragma once

#include <webkit2/webkit2.h>

namespace qv::webview::gtk {

class App;

// Registers qv:// (the app's files) and ipc:// (the page's calls) on a web context, and marks
// both secure and ipc:// open to cross-origin requests from the page.
void register_schemes(WebKitWebContext* context, App& app);

// The label of the window that owns a web view; set when the view is made.
void set_view_label(WebKitWebView* view, const char* label);
const char* view_label(WebKitWebView* view);

}  // namespace qv::webview::gtk
