#pragma once

// The TunnelSystem of one session: what its provider may ask of the service. Settings go to
// the session's SettingsWorker; cancel and reasserting go to the service's thread through the
// callbacks given. Once the session has ended (`end`), every call does nothing and a settings
// completion still to come is dropped.
//
// Thread-safe: the provider may call it from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "qv/netext/provider.hpp"
#include "settings_worker.hpp"

namespace qv::netext {

class SessionSystem final : public TunnelSystem,
                            public std::enable_shared_from_this<SessionSystem> {
 public:
  // The domain of the errors that hand the system's text to the provider.
  static constexpr const char* kErrorDomain = "Quorvel.TunnelNetwork";

  struct Callbacks {
    std::function<void(std::optional<ProviderError>)> cancel;
    std::function<void(bool)> reasserting_changed;
  };

  SessionSystem(nlohmann::json provider_configuration, std::shared_ptr<SettingsWorker> worker,
                Callbacks callbacks);

  // Called by the service when the session ends, before it shuts the worker down.
  void end();

  void set_tunnel_network_settings(std::optional<NetworkSettings> settings,
                                   SettingsCompletion completion) override;
  void cancel_tunnel(std::optional<ProviderError> error) override;
  void set_reasserting(bool reasserting) override;
  bool reasserting() const override { return reasserting_; }
  nlohmann::json provider_configuration() const override;
  // A configuration saved while the session runs is what the provider reads from then on.
  void set_provider_configuration(nlohmann::json provider_configuration);

 private:
  bool ended() const;

  std::shared_ptr<SettingsWorker> worker_;
  Callbacks callbacks_;
  mutable std::mutex mutex_;
  nlohmann::json provider_configuration_;
  bool ended_ = false;
  std::atomic<bool> reasserting_{false};
};

}  // namespace qv::netext
