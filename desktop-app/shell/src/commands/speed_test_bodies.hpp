#pragma once

// The bodies of the speed test's two commands.

#include "command_call.hpp"

namespace qv::desktop_shell::bodies {

// Stops a running test and starts a new one as a task; answers null.
webview::Outcome speed_test_start(Call& call);
// Stops the running test, if any; answers null.
webview::Outcome speed_test_stop(Call& call);

}  // namespace qv::desktop_shell::bodies
