#pragma once

// The module `updater`: starts the update framework when the app is ready, titles its app-menu
// item in the app's language and runs the check the user asks for.

#include <string_view>

#include "qv/desktop_shell/shell.hpp"

namespace qv::desktop_shell {

// At the app's ready: on the main thread, qv_updater_start; "updater_started" once it answers 0.
void start_updater(Shell& shell);
// The user's check from the menu bar or the window.
void check_for_updates(Shell& shell);
// Gives the framework's app-menu item `title`; a refusal is logged.
void app_menu_item(std::string_view title);
// At exit: the splash for an update recorded as pending, without relaunching.
void splash_for_pending_update(Shell& shell);

}  // namespace qv::desktop_shell

// The update framework's glue calls this when it is about to install an update; it starts the
// splash, relaunching unless the app is quitting. Null texts do nothing.
extern "C" void qv_update_splash_begin(const char* display_version, const char* version);
