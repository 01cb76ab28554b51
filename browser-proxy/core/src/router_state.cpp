// The router's state view and settings application.

#include <algorithm>

#include "qv/browser_core/command_router.hpp"
#include "qv/browser_core/signal.hpp"

namespace qv::browser_core {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A runtime counts as alive while its heartbeat is under 90,000 ms old: at 89,999 it is fresh, at
// 90,000 it is not.
constexpr Millis kLivenessWindow = 90'000;

bool fresh(const std::optional<RuntimeState>& runtime, Millis now) {
  return runtime && now - runtime->heartbeat < kLivenessWindow;
}

}  // namespace

PublicState ExtensionCommandRouter::state(Millis now) const {
  const auto& store = setup_.store;
  const auto settings = store.settings();
  auto catalogue = store.servers();
  const auto account = store.account();
  const bool running = fresh(store.runtime(), now);
  // A stale runtime is dropped whole, so its old status, address and latency can't reach the view.
  const auto runtime = running ? store.runtime() : std::nullopt;

  PublicState view;
  view.status = runtime ? runtime->status : ConnectionStatus::disconnected;
  if (runtime) {
    view.error = runtime->error;
    view.appRequired = runtime->appRequired;
  }
  // The order sets priority: a missing account outranks a runtime that isn't alive, and the route
  // check runs only when both are in order.
  if (!account) {
    view.status = ConnectionStatus::disconnected;
    view.appRequired = AppRoute::signin;
  } else if (!running) {
    view.status = settings.desired ? ConnectionStatus::blocked : ConnectionStatus::disconnected;
    view.error = "Turn on browser protection in the Quorvel app.";
    view.appRequired = AppRoute::setup;
  } else if (view.status == ConnectionStatus::connected && settings.browserProbe &&
             settings.selected && settings.browserProbe->node == *settings.selected) {
    const auto server = std::find_if(catalogue.begin(), catalogue.end(),
                                     [&](const Server& s) { return s.id == *settings.selected; });
    const auto& probe = *settings.browserProbe;
    // Both addresses must be known and differ; if either is missing the status stays connected.
    if (server != catalogue.end() && server->egressIP && probe.ip &&
        *probe.ip != *server->egressIP) {
      view.status = ConnectionStatus::unprotected;
      view.error =
          "The browser is not using your Quorvel route. Turn off any other proxy or VPN it "
          "uses, then check again.";
    }
  }
  // Moved only now, because the search above reads catalogue.
  view.servers = std::move(catalogue);
  view.selected = settings.selected;
  if (runtime) {
    view.connectedAt = runtime->connectedAt;
    view.connectMs = runtime->connectMs;
    view.latencyMs = runtime->latencyMs;
    view.ip = runtime->ip;
    view.mode = runtime->mode;
  }
  view.preferences = settings.preferences;
  view.account = account;
  view.desired = settings.desired;
  return view;
}

Expected<json::Json> ExtensionCommandRouter::state_object() const {
  return json::Codec<PublicState>::write(state(now()));
}

// Saves the change, then gives the running side a chance to pick it up before reporting the state.
// With providerSync set, that single call replaces the signal and the wait. Running out of time
// isn't an error: the caller gets the state as it stands.
Expected<json::Json> ExtensionCommandRouter::apply(const SharedStore::Change& change) const {
  const auto& store = setup_.store;
  auto updated = store.updateSettings(change);
  if (!updated) return unexpected(updated.error());
  const auto target = updated->rev;
  if (setup_.providerSync) {
    (*setup_.providerSync)();
    return state_object();
  }
  post(Signal::settings, setup_.notify_folder);
  if (!fresh(store.runtime(), now())) return state_object();
  const Millis deadline = now() + static_cast<Millis>(setup_.applyTimeout.count());
  while (now() < deadline) {
    const auto runtime = store.runtime();
    // At or above, since a later change may already be applied: for target 7, 6 keeps waiting
    // while 7 or 8 ends the loop.
    if (runtime && runtime->appliedRev >= target) break;
    setup_.sleep(kPollInterval);
  }
  return state_object();
}

}  // namespace qv::browser_core
