#pragma once

// The program entry's run function: the failure policy, the launch mode, the configuration on
// its 8 MiB thread, the app and its event loop.

#include <functional>
#include <string>
#include <vector>

#include "qv/app_config/config.hpp"
#include "qv/base/result.hpp"

namespace qv::desktop_shell {

inline constexpr int kConfigurationFailed = 101;

using ContextBuilder = std::function<Result<app_config::Context, std::string>()>;

// Runs the app with the process's arguments (without the program's name) and gives the exit
// status. A configuration that cannot be built writes "creating the app configuration failed:
// {}" and gives 101.
int run(const std::vector<std::string>& arguments, const ContextBuilder& build_context);

}  // namespace qv::desktop_shell
