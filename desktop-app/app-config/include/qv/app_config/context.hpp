#pragma once

#include <string>

#include "qv/app_config/config.hpp"
#include "qv/base/result.hpp"

namespace qv::app_config {

// The whole context: the record, the package information, the window icon, the embedded assets
// and the permission table. Holds only constants; call it once per process, before any window.
Context build_context();

// Runs build_context() on a thread of its own with an 8 MiB stack and waits for it. The error
// says what failed (the thread could not start, or building threw); the caller decides what the
// process does about it.
Result<Context, std::string> build_context_on_config_thread();

}  // namespace qv::app_config
