#pragma once

// Every record of the app-extension protocol.
//
// Plain records are structs with the keys as fields. An enum whose values carry data is a
// std::variant alias of one struct per variant, the structs living in a namespace named
// after the enum in snake case: `Request::Connect` is `request::Connect`,
// `TunnelState::Connected` is `tunnel_state::Connected`. An enum without data is an
// `enum class` whose strings `to_string` and `from_string` give. Every type compares with
// ==, reads with json::read / json::from_text and writes with json::write /
// json::to_compact.

#include "qv/ipc/analyzer.hpp"          // IWYU pragma: export
#include "qv/ipc/connection_state.hpp"  // IWYU pragma: export
#include "qv/ipc/event.hpp"             // IWYU pragma: export
#include "qv/ipc/messages.hpp"          // IWYU pragma: export
#include "qv/ipc/problem.hpp"           // IWYU pragma: export
#include "qv/ipc/protocol.hpp"          // IWYU pragma: export
#include "qv/ipc/request.hpp"           // IWYU pragma: export
#include "qv/ipc/response.hpp"          // IWYU pragma: export
#include "qv/ipc/settings.hpp"          // IWYU pragma: export
#include "qv/ipc/split_tunnel.hpp"      // IWYU pragma: export
#include "qv/ipc/statistics.hpp"        // IWYU pragma: export
