#pragma once

// The browser proxy's provider as its daemon's system proxy service calls it: a start makes
// and starts the controller (none is allowed: the proxy then runs without one), a stop stops
// and drops it, wake feeds it `renew`, and app messages are answered with its diagnostics
// whatever they hold. The host's current controller follows the provider's.

#include <memory>
#include <mutex>

#include "hosted_controller.hpp"
#include "provider_host.hpp"
#include "qv/netext/proxy_service.hpp"

namespace qv::browser_daemon {

class SafariProxyProvider final : public netext::HostedProxyProvider {
 public:
  SafariProxyProvider(std::shared_ptr<ProviderHost> host, ControllerMaker make)
      : host_(std::move(host)), make_(std::move(make)) {}

  void start_proxy(netext::StartCompletion completion) override;
  void stop_proxy(netext::StopReason reason, netext::StopCompletion completion) override;
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<netext::MessageCompletion> completion) override;
  void sleep(std::function<void()> completion) override { completion(); }
  void wake() override;

 private:
  std::shared_ptr<HostedController> controller() const;

  std::shared_ptr<ProviderHost> host_;
  ControllerMaker make_;
  mutable std::mutex mutex_;
  std::shared_ptr<HostedController> controller_;
};

}  // namespace qv::browser_daemon
