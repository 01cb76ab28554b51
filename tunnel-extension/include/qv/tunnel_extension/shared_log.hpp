#pragma once

// One process-wide log for the VPN core and its host. When the core starts with a log
// callback it installs its own process-wide sink, which passes its reason events to the
// callback and drops every other event, the host's own included. The host then installs
// this sink in its place: what the core's sink accepts still goes to it (and from the log
// callback back under the target "core"), every other event goes to the host's sink.

#include "qv/base/log.hpp"

namespace qv::tunnel_extension {

// An empty writer or filter in either sink means what it means to the facade: the stderr
// writer, or every event.
base::log::Sink shared_log_sink(base::log::Sink core, base::log::Sink host);

// Hands an event straight to the sink when its filter accepts it. For the core's lines, which
// the core also sends while it holds the process-wide sink during its start.
void log_to(const base::log::Sink& sink, base::log::Level level, std::string_view target,
            std::string_view message);

}  // namespace qv::tunnel_extension
