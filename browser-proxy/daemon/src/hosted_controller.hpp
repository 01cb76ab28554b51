#pragma once

// The running controller as the daemon's provider and host call it: made at every start of the
// proxy, started, fed `renew` at wake, asked for diagnostics and for the sync, told of path
// changes, stopped. `EngineController` runs the proxy's real controller behind it.
//
// Every operation is safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/browser_core/state_records.hpp"
#include "qv/browser_proxy_core/flow_decision.hpp"
#include "qv/netext/app_proxy.hpp"
#include "qv/netext/path_monitor.hpp"

namespace qv::browser_daemon {

class HostedController {
 public:
  virtual ~HostedController() = default;

  virtual void start() = 0;
  // Returns once the controller has stopped; a second call does nothing.
  virtual void stop() = 0;
  // The provider's wake.
  virtual void renew() = 0;
  virtual void pathChanged(const netext::Path& path) = 0;
  // The app-message answer: the runtime record's JSON, "null" without one; none when it cannot
  // be encoded.
  virtual std::optional<std::string> diagnostics() const = 0;
  // Stores the request's settings and answers the snapshot once they are applied or `timeout`
  // passed; `done` runs once, from any thread.
  virtual void sync(browser_core::ProviderSyncRequest request, std::chrono::milliseconds timeout,
                    std::function<void(browser_core::ProviderSnapshot)> done) = 0;
  // Decides a new TCP flow that passed the browser's attribution; true: the proxy took it.
  virtual bool handle(std::shared_ptr<netext::AppProxyFlow> flow) = 0;
  // Hears the policy at once and after every engine pass; empty: no more.
  using PolicyListener = std::function<void(const browser_proxy_core::ProxyPolicy&)>;
  virtual void watchPolicy(PolicyListener listener) = 0;
};

// Makes the controller of one start; none when it cannot be made (the start then succeeds and
// the proxy runs without one).
using ControllerMaker = std::function<std::shared_ptr<HostedController>()>;

}  // namespace qv::browser_daemon
