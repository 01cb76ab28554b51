/*
 * Passes selected log lines to the host's log callback. The sink lets through only info, warnings
 * and errors of the reason target, and writes each message into a Line, whose destructor makes the
 * callback.
 */
#include "qv/vpn_core/reason_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace qv::vpn_core {

using base::log::Level;

bool forwards_to_host(Level level, std::string_view target) {
  const bool level_passes = level == Level::error || level == Level::warn || level == Level::info;
  return level_passes && target == kReasonTarget;
}

std::int32_t host_level(Level level) {
  switch (level) {
    case Level::error:
      return 1;
    case Level::warn:
      return 2;
    case Level::info:
      return 3;
    case Level::debug:
    case Level::trace:
      return 4;
  }
  return 3;
}

std::string host_line(Level level, std::string_view message) {
  std::string word(base::log::level_name(level));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(c - 'a' + 'A'); });
  return fmt::format("{:>5} {}\n", word, message);
}

// Ownership moves along, so that only one of the two destructors sends the line.
HostLogWriter::Line::Line(Line&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      callbacks_(other.callbacks_),
      level_(other.level_),
      owned_(std::exchange(other.owned_, false)) {}

HostLogWriter::Line::~Line() {
  if (!owned_ || !callbacks_.table.log) return;
  // The callback reads up to the first NUL, so one inside the text would hide the rest.
  std::erase(buffer_, '\0');
  callbacks_.table.log(callbacks_.context, level_, buffer_.c_str());
}

std::size_t HostLogWriter::Line::write(std::string_view bytes) {
  buffer_.append(bytes);
  return bytes.size();
}

base::log::Sink host_log_sink(host::Callbacks callbacks) {
  HostLogWriter writer(callbacks);
  return base::log::Sink{
      .write =
          [writer](Level level, std::string_view, std::string_view message) {
            auto line = writer.make_writer_for(level);
            line.write(host_line(level, message));
          },
      .accepts = forwards_to_host,
  };
}

bool install_host_log(const host::Callbacks& callbacks) {
  static std::atomic<bool> installed{false};
  // The callback is checked first, so a call without one does not use up the single installation.
  if (!callbacks.table.log || installed.exchange(true)) return false;
  base::log::set_sink(host_log_sink(callbacks));
  return true;
}

}  // namespace qv::vpn_core
