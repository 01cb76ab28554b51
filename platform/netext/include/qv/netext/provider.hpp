#pragma once

// The packet tunnel provider as the system VPN service sees it, and what a provider may ask
// of the system. The service makes one provider object per start of the tunnel through a
// `ProviderFactory` and calls it as the system would: `start_tunnel`, then any number of
// `handle_app_message`, `sleep` and `wake`, then `stop_tunnel`.
//
// Threads: the service calls a provider's operations one at a time on its own thread; the
// provider may call its `TunnelSystem` from any thread. Completions may be called from any
// thread, at most once each; a completion that is dropped uncalled is allowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/netext/network_settings.hpp"

namespace qv::netext {

// Why the system stops a tunnel (the numbers are part of the provider contract).
enum class StopReason : int {
  None = 0,
  UserInitiated = 1,
  ProviderFailed = 2,
  NoNetworkAvailable = 3,
  ConfigurationDisabled = 9,
  ConfigurationRemoved = 10,
  Superceded = 11,
};

// An error a provider hands to the system: a domain, a code and the message shown.
struct ProviderError {
  std::string domain;
  int code = 1;
  std::string message;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

using StartCompletion = std::function<void(std::optional<ProviderError>)>;
using StopCompletion = std::function<void()>;
// The reply of an app message: data, or none.
using MessageCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>)>;
using SettingsCompletion = std::function<void(std::optional<ProviderError>)>;

// What a provider asks of the system. Shared with the provider; once the provider's session
// has ended every call does nothing (a settings completion is then never called).
class TunnelSystem {
 public:
  virtual ~TunnelSystem() = default;

  // Applies the settings (none clears them). The completion comes once the system applied
  // them or refused them; it may come late or, when the session ends first, never.
  virtual void set_tunnel_network_settings(std::optional<NetworkSettings> settings,
                                           SettingsCompletion completion) = 0;

  // The provider ends the tunnel by itself; the system then stops it with `ProviderFailed`
  // when an error is given, else with `None`.
  virtual void cancel_tunnel(std::optional<ProviderError> error) = 0;

  // The tunnel is re-establishing itself (the status "reasserting") or not.
  virtual void set_reasserting(bool reasserting) = 0;
  virtual bool reasserting() const = 0;

  // The provider configuration of the tunnel's configuration (a JSON object; "settings"
  // holds the app's settings JSON text when the app saved one).
  virtual nlohmann::json provider_configuration() const = 0;
};

class PacketTunnelProvider {
 public:
  virtual ~PacketTunnelProvider() = default;

  // `options`: the start options (a JSON object), none when the start carried none.
  virtual void start_tunnel(std::optional<nlohmann::json> options, StartCompletion completion) = 0;
  virtual void stop_tunnel(StopReason reason, StopCompletion completion) = 0;
  virtual void handle_app_message(std::vector<std::uint8_t> data,
                                  std::optional<MessageCompletion> completion) = 0;
  virtual void sleep(std::function<void()> completion) = 0;
  virtual void wake() = 0;
};

// Makes the provider of one start.
using ProviderFactory =
    std::function<std::shared_ptr<PacketTunnelProvider>(std::shared_ptr<TunnelSystem> system)>;

}  // namespace qv::netext
