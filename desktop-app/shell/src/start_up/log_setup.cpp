/*
 * Sets up the desktop app's logging from the environment. A filter variable is parsed into
 * directives of a target prefix and a level, and the sink installed in base::log asks that filter
 * which messages to accept. Accepted messages go through one spdlog logger to standard output or
 * standard error, with UTC times and optional colour. The filter and logger are held by the sink's
 * callbacks, so they last as long as the sink.
 */
#include "qv/desktop_shell/log_setup.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>

#include "qv/base/utf8.hpp"

namespace qv::desktop_shell {
namespace {

using base::log::Level;

std::optional<Level> level_of(std::string_view text) {
  for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    if (text == base::log::level_name(level)) return level;
  }
  return std::nullopt;
}

bool target_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == ':' || c == '-' || c == '.';
    if (!fits) return false;
  }
  return true;
}

// "level" or "target=level"; a bare target means every level.
std::optional<LogDirective> parse_directive(std::string_view piece) {
  const auto equals = piece.find('=');
  if (equals == std::string_view::npos) {
    // The level is tried first, so "info" sets the level for every target, while "qv_account" is
    // no level and becomes a target at trace.
    if (auto level = level_of(piece)) return LogDirective{"", *level};
    if (target_text(piece)) return LogDirective{std::string(piece), Level::trace};
    return std::nullopt;
  }
  const auto target = piece.substr(0, equals);
  // The split is at the first equals sign, so "a=b=info" fails: "b=info" is no level.
  const auto level = level_of(piece.substr(equals + 1));
  if (!target_text(target) || !level) return std::nullopt;
  return LogDirective{std::string(target), *level};
}

// The view points into the environment itself and holds until that variable is changed. A variable
// set to nothing counts as present here.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
    case Level::trace:
      break;
  }
  return spdlog::level::trace;
}

}  // namespace

LogFilter::LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}

// Splits the value at commas and skips empty pieces. One piece that does not parse discards the
// whole value in favour of info for every target. A value such as "," leaves no directives at all,
// and accepts then lets through errors alone.
LogFilter LogFilter::from_variable(std::optional<std::string_view> value) {
  const LogFilter fallback({LogDirective{"", Level::info}});
  if (!value || !base::is_utf8(*value)) return fallback;
  std::vector<LogDirective> directives;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return fallback;
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return LogFilter(std::move(directives));
}

// The longest matching target prefix decides, and among equals the later directive wins. With
// "info,qv_account=debug", the target "qv_account::session" matches both; the longer prefix allows
// debug and refuses trace, while other targets stop at info.
bool LogFilter::accepts(Level level, std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  const Level allowed = best != nullptr ? best->level : Level::error;
  // Relies on the numeric order of Level, which must rise from error to trace.
  return static_cast<int>(level) <= static_cast<int>(allowed);
}

// Colour is on unless the variable holds non-empty, valid UTF-8; even "0" turns it off.
bool log_colour(std::optional<std::string_view> no_color) {
  return !no_color || no_color->empty() || !base::is_utf8(*no_color);
}

Result<void, std::string> install_desktop_logger(LogStream stream) {
  // Building the sink or logger may throw; the catch turns that into an error result for the
  // caller.
  try {
    const auto filter = LogFilter::from_variable(environment(kLogFilterVariable.data()));
    const auto mode = log_colour(environment("NO_COLOR")) ? spdlog::color_mode::always
                                                          : spdlog::color_mode::never;
    spdlog::sink_ptr sink;
    if (stream == LogStream::StandardOutput) {
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    } else {
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    }
    auto logger = std::make_shared<spdlog::logger>("qv-desktop", std::move(sink));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc));
    // The logger passes everything, which leaves the choice to the filter in the sink below, and
    // flushing at trace writes out each message at once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    base::log::set_sink({
        .write =
            [logger](Level level, std::string_view target, std::string_view message) {
              // The message is an argument, not part of the format string, so braces in it are
              // printed as they are.
              logger->log(to_spdlog(level), "{}: {}", target, message);
            },
        .accepts = [filter](Level level,
                            std::string_view target) { return filter.accepts(level, target); },
    });
    return {};
  } catch (const std::exception& error) {
    return unexpected(std::string(error.what()));
  }
}

}  // namespace qv::desktop_shell
