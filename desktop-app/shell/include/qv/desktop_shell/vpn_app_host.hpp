#pragma once

// The desktop app as the VPN side's host: its language, its main window and the GTK main
// thread, the session's notifications (a click shows the main window) and the run time's
// blocking pool.

#include <memory>

#include "qv/desktop_shell/shell.hpp"
#include "qv/desktop_vpn/app_host.hpp"
#include "qv/webview/gtk/app.hpp"

namespace qv::desktop_shell {

// `shell` and `app` outlive the host's use.
std::shared_ptr<desktop_vpn::AppHost> make_vpn_app_host(Shell& shell, webview::gtk::App& app);

}  // namespace qv::desktop_shell
