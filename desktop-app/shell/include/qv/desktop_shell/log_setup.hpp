#pragma once

// The desktop process's log: one line per event on standard output (a test host: standard
// error), "<UTC time> <level>
// <target>: <message>", its level filter from QV_LOG and its colour from NO_COLOR. Events of
// every linked library reach it through the logging facade (qv/base/log.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/log.hpp"
#include "qv/base/result.hpp"

namespace qv::desktop_shell {

inline constexpr std::string_view kLogFilterVariable = "QV_LOG";

// One directive: a level for the targets that begin with `target` (every target when empty).
struct LogDirective {
  std::string target;
  base::log::Level level = base::log::Level::info;
  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

// Comma-separated directives, each "level" or "target=level". The most specific directive
// (the longest matching target) decides; a filter without directives lets errors through only.
class LogFilter {
 public:
  explicit LogFilter(std::vector<LogDirective> directives = {});

  // The filter of the variable's value: every non-empty piece must parse, else "info" alone.
  // Unset (none) or not UTF-8 also gives "info".
  static LogFilter from_variable(std::optional<std::string_view> value);

  bool accepts(base::log::Level level, std::string_view target) const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

// Whether log lines carry ANSI colours: unless NO_COLOR holds a non-empty UTF-8 value.
bool log_colour(std::optional<std::string_view> no_color);

enum class LogStream { StandardOutput, StandardError };

// Builds the process-wide logger from the environment and installs it as the facade's sink.
// The error says why it could not be installed.
Result<void, std::string> install_desktop_logger(LogStream stream = LogStream::StandardOutput);

}  // namespace qv::desktop_shell
