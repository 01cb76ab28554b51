#pragma once

// The browser proxy's provider as its daemon's system proxy service calls it: a start makes
// and starts the controller (none is allowed: the proxy then runs without one), a stop stops
// and drops it, wake feeds it `renew`, and app messages are answered with its diagnostics
// whatever they hold. The host's current controller follows the provider's.
//
// With the designated browser configured, a start first installs the browser's interception
// (its failure fails the start) and its rules then follow the controller's policy; each
// redirected connection is attributed and handed to the controller, and one it declines is
// connected directly. A stop removes the interception before it stops the controller.

#include <memory>
#include <mutex>

#include "browser_table.hpp"
#include "hosted_controller.hpp"
#include "provider_host.hpp"
#include "qv/netext/proxy_service.hpp"

namespace qv::browser_daemon {

class BrowserProtectionProvider final
    : public netext::HostedProxyProvider,
      public std::enable_shared_from_this<BrowserProtectionProvider> {
 public:
  BrowserProtectionProvider(std::shared_ptr<ProviderHost> host, ControllerMaker make,
                            std::optional<BrowserSetup> browser = std::nullopt);

  void start_proxy(netext::StartCompletion completion) override;
  void stop_proxy(netext::StopReason reason, netext::StopCompletion completion) override;
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<netext::MessageCompletion> completion) override;
  void sleep(std::function<void()> completion) override { completion(); }
  void wake() override;

 private:
  std::shared_ptr<HostedController> controller() const;
  // On the interception's executor.
  void handleNewFlow(netext::RedirectedFlow redirected);
  bool takes(const std::shared_ptr<netext::TcpFlow>& flow) const;

  std::shared_ptr<ProviderHost> host_;
  ControllerMaker make_;
  const std::optional<BrowserSetup> browser_;
  const std::shared_ptr<browser_proxy_core::CodeVerifier> verifier_;
  mutable std::mutex mutex_;
  std::shared_ptr<HostedController> controller_;
  std::shared_ptr<BrowserTable> table_;
};

}  // namespace qv::browser_daemon
