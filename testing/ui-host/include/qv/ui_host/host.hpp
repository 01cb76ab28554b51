#pragma once

#include <string>
#include <vector>

#include "qv/webview/gtk/app_builder.hpp"

// The ui host as a library: a test program hosts an app built by that app's own AppBuilder,
// driven over stdin and stdout as testing/ui-host/README.md describes.

namespace qv::ui_host {

// Runs the host with `arguments` (without the program's name) and gives the process's exit
// status. The app is `builder`'s, over the product's configuration context; when the builder has
// no invoke handler, the test serves the page's calls over "invoke" and "reply" lines.
int run_host(const std::vector<std::string>& arguments,
             webview::gtk::AppBuilder builder = webview::gtk::AppBuilder());

}  // namespace qv::ui_host
