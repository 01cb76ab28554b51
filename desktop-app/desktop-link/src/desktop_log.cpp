/*
 * Routes the base library's log events into an spdlog logger on standard error.
 * make_desktop_logger builds the logger and takes its level from QV_LOG, and forward_base_log then
 * installs a sink that hands events to it.
 */
#include "qv/desktop_link/desktop_log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>

#include "qv/base/log.hpp"

namespace qv::desktop_link {
namespace {

spdlog::level::level_enum to_spdlog(base::log::Level level) {
  switch (level) {
    case base::log::Level::error:
      return spdlog::level::err;
    case base::log::Level::warn:
      return spdlog::level::warn;
    case base::log::Level::info:
      return spdlog::level::info;
    case base::log::Level::debug:
      return spdlog::level::debug;
    // Trace leaves the switch, so the last return also covers a value outside the enumerators.
    case base::log::Level::trace:
      break;
  }
  return spdlog::level::trace;
}

}  // namespace

// Matching is exact and case-sensitive; an empty or unknown text gives info.
spdlog::level::level_enum desktop_log_level(std::string_view text) {
  if (text == "error") return spdlog::level::err;
  if (text == "warn") return spdlog::level::warn;
  if (text == "debug") return spdlog::level::debug;
  if (text == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_desktop_logger() {
  std::shared_ptr<spdlog::logger> logger;
  // The variable's presence is enough, even with an empty value.
  if (std::getenv("NO_COLOR")) {
    logger = std::make_shared<spdlog::logger>("quorvel",
                                              std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    logger = std::make_shared<spdlog::logger>(
        "quorvel", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  }
  const char* level = std::getenv("QV_LOG");
  logger->set_level(desktop_log_level(level ? level : ""));
  return logger;
}

void forward_base_log(std::shared_ptr<spdlog::logger> logger) {
  base::log::Sink sink;
  // Both lambdas hold a shared_ptr, so the logger lives as long as the sink. The level is asked on
  // each event, so a later set_level takes effect.
  sink.accepts = [logger](base::log::Level level, std::string_view) {
    return logger->should_log(to_spdlog(level));
  };
  sink.write = [logger](base::log::Level level, std::string_view target, std::string_view message) {
    logger->log(to_spdlog(level), "{}: {}", target, message);
  };
  base::log::set_sink(std::move(sink));
}

}  // namespace qv::desktop_link
