#pragma once

// Building the core: run time, store, resolver, API client, platform host, connection life
// cycle, event broadcast and buffer, job queue and the connection owner with its serve loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qv/api/middleware_client.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/vpn_core/callbacks.hpp"
#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/core_runtime.hpp"
#include "qv/vpn_core/event_buffer.hpp"
#include "qv/vpn_core/host.hpp"
#include "qv/vpn_core/job.hpp"
#include "qv/vpn_core/resolver.hpp"

namespace qv::vpn_core {

// What the connection life cycle is built over. Every reference lives as long as the core.
struct ConnectorServices {
  std::shared_ptr<const api::MiddlewareClient> api;
  std::shared_ptr<host::Host> host;
  Runtime& runtime;
  base::Clock& clock;
};

// Makes the connection life cycle; called once per start, inside the run time's context.
using ConnectorFactory =
    std::function<std::unique_ptr<ConnectorInterface>(const ConnectorServices& services)>;

// The room of the owner's event broadcast.
inline constexpr std::size_t kEventBroadcastCapacity = 64;

// What the core's tasks refer to; it outlives them because the core is never dropped.
struct CoreParts {
  base::SteadyClock clock;
  base::SystemWallClock wall_clock;
  std::shared_ptr<const api::MiddlewareClient> api;
  std::unique_ptr<ConnectorInterface> connector;
};

// A built core. Members are destroyed in reverse order, so a core dropped after a failed
// start stops its run time (joining the threads that run its tasks) before the parts go.
struct Core {
  std::unique_ptr<CoreParts> parts;
  std::shared_ptr<Runtime> runtime;
  JobSender jobs;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<EventBuffer> events;
};

// Builds the core on the app group's container folder. The error is "the runtime: {}",
// "the core's folder: {}" or "the middleware client: {}"; what was built is dropped then.
// `callbacks` must be complete.
Result<Core, std::string> start(const std::filesystem::path& container,
                                const host::Callbacks& callbacks,
                                const ConnectorFactory& connector);

}  // namespace qv::vpn_core
