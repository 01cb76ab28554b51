/*
 * Passes a provider's requests on while its session lasts: settings as jobs on the worker, cancel
 * and reasserting as direct callbacks. The ended flag and the provider configuration share one
 * mutex, held just long enough to read or write them, so neither network work nor a callback runs
 * under it. Once set, the flag is never cleared.
 */
#include "session_system.hpp"

namespace qv::netext {

SessionSystem::SessionSystem(nlohmann::json provider_configuration,
                             std::shared_ptr<SettingsWorker> worker, Callbacks callbacks)
    : worker_(std::move(worker)),
      callbacks_(std::move(callbacks)),
      provider_configuration_(std::move(provider_configuration)) {}

nlohmann::json SessionSystem::provider_configuration() const {
  std::lock_guard lock(mutex_);
  return provider_configuration_;
}

void SessionSystem::set_provider_configuration(nlohmann::json provider_configuration) {
  std::lock_guard lock(mutex_);
  provider_configuration_ = std::move(provider_configuration);
}

void SessionSystem::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

bool SessionSystem::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void SessionSystem::set_tunnel_network_settings(std::optional<NetworkSettings> settings,
                                                SettingsCompletion completion) {
  if (ended()) return;
  auto self = shared_from_this();
  // The job holds `self` so the object outlives its time in the queue, and asks ended() again
  // before the network is touched and before the completion, since the session may end in between.
  worker_->post([self, settings = std::move(settings),
                 completion = std::move(completion)](TunnelNetwork& network) {
    if (self->ended()) return;
    std::optional<ProviderError> error;
    if (settings) {
      auto applied = network.apply(*settings);
      if (!applied) error = ProviderError{kErrorDomain, 1, std::move(applied.error())};
    } else {
      network.clear();
    }
    if (self->ended()) return;
    if (completion) completion(std::move(error));
  });
}

void SessionSystem::cancel_tunnel(std::optional<ProviderError> error) {
  if (ended()) return;
  callbacks_.cancel(std::move(error));
}

void SessionSystem::set_reasserting(bool reasserting) {
  if (ended()) return;
  // exchange returns the earlier value, so setting true twice makes one callback.
  if (reasserting_.exchange(reasserting) == reasserting) return;
  callbacks_.reasserting_changed(reasserting);
}

}  // namespace qv::netext
