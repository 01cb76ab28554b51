#pragma once

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The logging facade: a level, a target (the module, or a fixed target such as "qv_reason") and a
// lower-case English message formatted with fmt. One process-wide sink receives every event its
// filter accepts; events it refuses are not formatted. The default sink writes to stderr.
//
//   log::info("qv_reason", "the VPN core could not start: {}", error);
//
// Thread-safe. The sink is called on the thread that logs, with no lock of this facade held, and
// may be called from several threads at once.

namespace qv::base::log {

enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

using Writer = std::function<void(Level, std::string_view target, std::string_view message)>;
using Filter = std::function<bool(Level, std::string_view target)>;

struct Sink {
  Writer write;    // empty: the stderr sink
  Filter accepts;  // empty: every event
};

// Installs the process-wide sink and gives the one it replaces.
Sink set_sink(Sink sink);

// Whether the sink accepts an event of this level and target.
bool enabled(Level level, std::string_view target);

// Hands a formatted event to the sink when its filter accepts it.
void write(Level level, std::string_view target, std::string_view message);

// The default sink: one line "<level> <target>: <message>" on stderr.
void write_stderr(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace qv::base::log
