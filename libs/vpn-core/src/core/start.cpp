/*
 * Builds a complete Core from the app's folder, the host callbacks and a connector factory. It
 * creates the runtime, opens the store, sets up the API client with its resolver, and then makes
 * the host and the connector. Three coroutines are spawned on the runtime: the split refresh, the
 * event buffer and the owner that serves the job queue. Every error return comes before the first
 * spawn, so a reported failure leaves no coroutine behind.
 */
#include "qv/vpn_core/start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "qv/base/broadcast.hpp"
#include "qv/base/log.hpp"
#include "qv/base/socket_mark.hpp"
#include "qv/brand/brand.hpp"
#include "qv/vpn_core/owner.hpp"
#include "qv/vpn_core/resolver_hook.hpp"
#include "qv/vpn_core/store.hpp"

namespace qv::vpn_core {
namespace {

void log_resolver(ResolverLogLevel level, std::string_view message) {
  if (level == ResolverLogLevel::Warning) {
    base::log::warn("resolver", "{}", message);
  } else {
    base::log::info("resolver", "{}", message);
  }
}

}  // namespace

Result<Core, std::string> start(const std::filesystem::path& container,
                                const host::Callbacks& callbacks,
                                const ConnectorFactory& connector) {
  // Declared before the run time, so a failure stops the run time first.
  auto parts_owned = std::make_unique<CoreParts>();
  // Objects built below keep references to the clock in here. They stay valid when parts_owned
  // moves into the Core, because only the pointer moves.
  CoreParts& parts = *parts_owned;

  auto created = Runtime::create();
  if (!created) return unexpected(fmt::format("the runtime: {}", created.error()));
  std::shared_ptr<Runtime> runtime = std::move(*created);

  auto store = Store::open(container);
  if (!store) return unexpected(fmt::format("the core's folder: {}", store.error()));

  const std::filesystem::path folder = container / "vpn";
  Resolver resolver(folder / "dns.json", ResolverOptions{.log = log_resolver});

  // Marked sockets go around the tunnel, so the service stays reachable under the kill
  // switch's block and never loops into the tunnel it is setting up.
  api::MiddlewareClient::HttpSettings http;
  http.socket_mark = base::kSocketMark;
  auto api = api::MiddlewareClient::create(std::string(brand::kBrand.vpn_api_url),
                                           brand::kBrand.user_agent(), http);
  if (!api) return unexpected(fmt::format("the middleware client: {}", api.error()));
  parts.api = std::make_shared<const api::MiddlewareClient>(
      std::move(*api).with_resolver(std::make_shared<ResolverHook>(std::move(resolver))));

  auto host =
      std::make_shared<host::Host>(callbacks, folder / "split.json", parts.clock, parts.wall_clock);

  parts.connector = connector(ConnectorServices{parts.api, host, *runtime, parts.clock});
  const auto executor = runtime->executor();
  asio::co_spawn(executor, host::Host::refresh_split(host, runtime->blocking()), asio::detached);

  auto events = base::make_broadcast<ipc::Event>(kEventBroadcastCapacity);
  auto buffer = std::make_shared<EventBuffer>();
  // Subscribes before events is moved into the owner and before the owner is spawned, so the
  // buffer is listening from the owner's first event.
  asio::co_spawn(executor, keep_events(events.subscribe(), buffer), asio::detached);

  // The two ends of one queue: the receiver goes to the owner, and the sending end goes into the
  // Core, where callers reach it.
  auto [jobs, receiver] = make_job_queue();
  auto owner = std::make_unique<Owner>(
      OwnerServices{*parts.connector, *host, *host, parts.clock, parts.wall_clock},
      std::move(*store), std::move(events));
  asio::co_spawn(executor, Owner::serve(std::move(owner), std::move(receiver)), asio::detached);
  return Core{std::move(parts_owned), std::move(runtime), std::move(jobs), std::move(host),
              std::move(buffer)};
}

}  // namespace qv::vpn_core
