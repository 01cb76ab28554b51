/*
 * Lets two sinks share the process-wide log: the core's has first claim on an event, and the
 * host's is offered what the core's does not accept, so no event goes to both.
 */
#include "qv/tunnel_extension/shared_log.hpp"

#include <memory>

namespace qv::tunnel_extension {
namespace {

// A sink without a filter accepts everything.
bool accepts(const base::log::Sink& sink, base::log::Level level, std::string_view target) {
  return !sink.accepts || sink.accepts(level, target);
}

void write(const base::log::Sink& sink, base::log::Level level, std::string_view target,
           std::string_view message) {
  if (sink.write) {
    sink.write(level, target, message);
  } else {
    base::log::write_stderr(level, target, message);
  }
}

}  // namespace

void log_to(const base::log::Sink& sink, base::log::Level level, std::string_view target,
            std::string_view message) {
  if (accepts(sink, level, target)) write(sink, level, target, message);
}

base::log::Sink shared_log_sink(base::log::Sink core, base::log::Sink host) {
  // Both returned functions share this pair, which lives as long as either does.
  auto sinks = std::make_shared<const std::pair<base::log::Sink, base::log::Sink>>(std::move(core),
                                                                                   std::move(host));
  return {.write =
              [sinks](base::log::Level level, std::string_view target, std::string_view message) {
                const auto& [core, host] = *sinks;
                // Unlike in accepts(), a missing filter counts as a refusal here; otherwise the
                // core's sink would take every event.
                if (core.accepts && core.accepts(level, target)) {
                  write(core, level, target, message);
                } else {
                  log_to(host, level, target, message);
                }
              },
          .accepts =
              [sinks](base::log::Level level, std::string_view target) {
                const auto& [core, host] = *sinks;
                // Has to match the choice made in write, or events would be filtered out before
                // reaching it.
                return (core.accepts && core.accepts(level, target)) ||
                       accepts(host, level, target);
              }};
}

}  // namespace qv::tunnel_extension
