#pragma once

#include "qv/base/clock.hpp"
#include "qv/vpn_core/connector_engine.hpp"

namespace qv::vpn_core {

// The Tessline client the core starts for a stealth step: the transport's host, path and
// ticket, the system's trust store, the step's budget, and a TCP socket that carries
// base::kSocketMark (a socket that cannot be marked fails the start with `Connect`), so that it
// goes around the tunnel it carries. The session's times run on `clock`, which outlives it.
StealthStart make_stealth_start(base::Clock& clock);

}  // namespace qv::vpn_core
