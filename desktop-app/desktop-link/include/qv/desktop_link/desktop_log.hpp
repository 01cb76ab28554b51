#pragma once

// The desktop process's log: spdlog, with the events of the linked libraries' logging facade
// (base::log) forwarded to it at their level as "<target>: <message>".

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace qv::desktop_link {

// The level named by `text` ("error", "warn", "info", "debug", "trace"); info otherwise.
spdlog::level::level_enum desktop_log_level(std::string_view text);

// A logger on standard error, its level from QV_LOG, without colour when NO_COLOR is set.
std::shared_ptr<spdlog::logger> make_desktop_logger();

// Sends every base::log event that `logger`'s level lets through to `logger`.
void forward_base_log(std::shared_ptr<spdlog::logger> logger);

}  // namespace qv::desktop_link
