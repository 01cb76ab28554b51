#include "qv/base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "qv/base/text.hpp"

namespace qv::base::log {
namespace {

// The longest message handed to the sink; a longer one is cut with a mark (cut_text).
constexpr std::size_t kMaxMessageBytes = 4096;

// Built on first use, so that logging works during static initialisation too, and never
// destroyed, so that threads that outlive `main` (the VPN core's never stop) still log safely
// while the process exits.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink = std::make_shared<const Sink>();
};

Installed& installed() {
  static Installed& instance = *new Installed;
  return instance;
}

std::shared_ptr<const Sink> snapshot() {
  std::lock_guard lock(installed().mutex);
  return installed().sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warn:
      return "warn";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  return "trace";
}

Sink set_sink(Sink sink) {
  auto replacement = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(installed().mutex);
  Sink previous = *installed().sink;
  installed().sink = std::move(replacement);
  return previous;
}

bool enabled(Level level, std::string_view target) {
  const auto sink = snapshot();
  return !sink->accepts || sink->accepts(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto sink = snapshot();
  if (sink->accepts && !sink->accepts(level, target)) return;
  // A value from outside (a name, an answer) must not make one event megabytes long.
  std::string cut;
  if (message.size() > kMaxMessageBytes) {
    cut = cut_text(message, kMaxMessageBytes);
    message = cut;
  }
  if (sink->write) {
    sink->write(level, target, message);
  } else {
    write_stderr(level, target, message);
  }
}

void write_stderr(Level level, std::string_view target, std::string_view message) {
  // One fwrite per line keeps lines of concurrent writers whole.
  const std::string line = fmt::format("{:>5} {}: {}\n", level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qv::base::log
