#pragma once

// The transparent proxy provider as the system VPN service sees it, and what it may ask of
// the system: its network settings (which traffic is intercepted), its end, its provider
// configuration, outgoing connections and the code verifier. The service makes one provider
// per start of the split-proxy configuration and calls it as the system would: `start_proxy`,
// then any number of `handle_app_message`, then `stop_proxy`; `handle_new_flow` for every
// intercepted flow while its settings are in effect.
//
// Threads: start, stop and app messages come one at a time on the service's thread; new flows
// come on the interception's thread, possibly at the same time. The provider may call its
// ProxySystem from any thread. Completions may be called from any thread, at most once.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/app_proxy.hpp"
#include "qv/netext/code_verifier.hpp"
#include "qv/netext/provider.hpp"

namespace qv::netext {

// Outbound traffic to a network, a port and a protocol. No network: every address.
struct NetworkRule {
  enum class Protocol { Any, Tcp, Udp };
  std::optional<HostEndpoint> remoteNetwork;  // address and port ("0" or "": any port)
  int remotePrefix = 0;
  Protocol protocol = Protocol::Any;
  friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

// Outbound flows that the included rules cover and no excluded rule covers reach the
// provider; none are intercepted while the included rules are empty.
struct ProxyNetworkSettings {
  std::string tunnelRemoteAddress;
  std::vector<NetworkRule> includedNetworkRules;
  std::vector<NetworkRule> excludedNetworkRules;
  friend bool operator==(const ProxyNetworkSettings&, const ProxyNetworkSettings&) = default;
};

class ProxySystem {
 public:
  virtual ~ProxySystem() = default;

  // Applies the settings (none: nothing is intercepted). The completion comes once they are
  // in effect or refused; never when the proxy's session has ended first.
  virtual void set_proxy_network_settings(std::optional<ProxyNetworkSettings> settings,
                                          SettingsCompletion completion) = 0;
  // The provider ends its configuration; the system then stops it.
  virtual void cancel_proxy(std::optional<ProviderError> error) = 0;
  // A JSON object; "split" holds the split rules JSON text when the app saved it.
  virtual nlohmann::json provider_configuration() const = 0;
  // A new, not yet started connection to the endpoint.
  virtual std::shared_ptr<OutgoingConnection> connection(Transport transport,
                                                         const HostEndpoint& endpoint) = 0;
  virtual std::shared_ptr<CodeVerifier> code_verifier() = 0;
};

// The answer to an app message: the reply (none: no data), or why the message was not carried
// out.
using ProxyMessageCompletion =
    std::function<void(Result<std::optional<std::vector<std::uint8_t>>, std::string>)>;

class TransparentProxyProvider {
 public:
  virtual ~TransparentProxyProvider() = default;

  virtual void start_proxy(std::optional<nlohmann::json> options, StartCompletion completion) = 0;
  virtual void stop_proxy(StopReason reason, StopCompletion completion) = 0;
  virtual void handle_app_message(std::vector<std::uint8_t> data,
                                  std::optional<ProxyMessageCompletion> completion) = 0;
  // True: the provider takes the flow and relays it. False: the system sends it the way it
  // would have gone.
  virtual bool handle_new_flow(std::shared_ptr<AppProxyFlow> flow) = 0;
};

using ProxyProviderFactory =
    std::function<std::shared_ptr<TransparentProxyProvider>(std::shared_ptr<ProxySystem> system)>;

}  // namespace qv::netext
