/*
 * Ties the proxy service's calls to the browser's interception and the controller. A start
 * publishes the controller and table under the mutex, and a stop takes them out under the same
 * lock. Between the two, a redirected connection goes through handleNewFlow to takes, which either
 * passes it to the current controller or leaves it to be connected directly. Calls on the
 * controller, table and host run outside the lock, on local shared pointers.
 */
#include "browser_protection_provider.hpp"

#include "browser_attribution.hpp"
#include "browser_flows.hpp"
#include "qv/base/log.hpp"

namespace qv::browser_daemon {
namespace {

constexpr std::string_view kLog = "qv_browser_daemon::provider";
constexpr const char* kErrorDomain = "Quorvel.BrowserProxy";

}  // namespace

BrowserProtectionProvider::BrowserProtectionProvider(std::shared_ptr<ProviderHost> host,
                                                     ControllerMaker make,
                                                     std::optional<BrowserSetup> browser)
    : host_(std::move(host)),
      make_(std::move(make)),
      browser_(std::move(browser)),
      verifier_(std::make_shared<BrowserCodeVerifier>(browser_ ? browser_->options.executables
                                                               : nullptr)) {}

std::shared_ptr<HostedController> BrowserProtectionProvider::controller() const {
  std::lock_guard lock(mutex_);
  return controller_;
}

void BrowserProtectionProvider::start_proxy(netext::StartCompletion completion) {
  std::shared_ptr<BrowserTable> table;
  if (browser_) {
    auto interception =
        browser_->make(browser_->executor, browser_->options,
                       [weak = weak_from_this()](netext::RedirectedFlow flow) {
                         // The handler holds the provider only weakly; once the provider is gone,
                         // connections still reach their destination directly.
                         if (auto self = weak.lock()) {
                           self->handleNewFlow(std::move(flow));
                         } else {
                           connect_directly(std::move(flow.socket), flow.destination);
                         }
                       });
    if (!interception) {
      base::log::error(kLog, "the browser's interception could not be set up: {}",
                       interception.error());
      // Returning here leaves the members and the host's current controller as they were, and no
      // controller has been made.
      return completion(netext::ProviderError{
          kErrorDomain, 1,
          "the browser's interception could not be set up: " + interception.error()});
    }
    table = std::make_shared<BrowserTable>(std::move(*interception));
  }
  auto controller = make_ ? make_() : nullptr;
  {
    // Until controller_ is set, takes finds none and the flows that already arrive are connected
    // directly.
    std::lock_guard lock(mutex_);
    controller_ = controller;
    table_ = table;
  }
  host_->setCurrent(controller);
  if (controller) {
    if (table) {
      // Set before start, so the table hears the policy from the beginning. The listener holds the
      // table weakly: a late call after a stop has dropped the table does nothing.
      controller->watchPolicy(
          [weak = std::weak_ptr(table)](const browser_proxy_core::ProxyPolicy& policy) {
            if (auto table = weak.lock()) table->follow(policy);
          });
    }
    controller->start();
  } else {
    base::log::warn(kLog, "the proxy runs without a controller");
  }
  completion(std::nullopt);
}

void BrowserProtectionProvider::stop_proxy(netext::StopReason, netext::StopCompletion completion) {
  std::shared_ptr<HostedController> controller;
  std::shared_ptr<BrowserTable> table;
  {
    std::lock_guard lock(mutex_);
    // Moving the members out means a repeated stop finds both empty and just clears the host and
    // completes. From here on takes declines new flows.
    controller = std::move(controller_);
    table = std::move(table_);
  }
  if (table) table->end();
  if (controller) {
    if (table) controller->watchPolicy({});
    controller->stop();
    base::log::info(kLog, "the controller stopped");
  }
  host_->setCurrent(nullptr);
  completion();
}

void BrowserProtectionProvider::handle_app_message(
    std::vector<std::uint8_t>, std::optional<netext::MessageCompletion> completion) {
  if (!completion) return;
  const auto controller = this->controller();
  // With no controller, or none from diagnostics, the answer is nullopt, not an empty byte vector.
  const auto answer = controller ? controller->diagnostics() : std::nullopt;
  if (!answer) return (*completion)(std::nullopt);
  (*completion)(std::vector<std::uint8_t>(answer->begin(), answer->end()));
}

void BrowserProtectionProvider::handleNewFlow(netext::RedirectedFlow redirected) {
  // Shared, because a controller that takes the flow may need it after this call returns.
  auto flow = std::make_shared<RedirectedTcpFlow>(std::move(redirected));
  if (takes(flow)) return;
  connect_directly(flow->takeSocket(), flow->destination());
}

bool BrowserProtectionProvider::takes(const std::shared_ptr<netext::TcpFlow>& flow) const {
  const auto controller = this->controller();
  if (!controller) return false;
  const auto meta = flow->metaData();
  // The cheap identifier check comes first, so the verifier runs just for flows that name a
  // protected browser.
  if (!browser_proxy_core::BrowserAttribution::isProtectedBrowser(
          meta.sourceAppSigningIdentifier)) {
    return false;
  }
  // A missing audit token reaches verify as nullopt, distinct from an empty one.
  std::optional<std::vector<std::uint8_t>> token;
  if (meta.sourceAppAuditToken) token = meta.sourceAppAuditToken->bytes();
  if (!browser_proxy_core::BrowserAttribution::verify(token, meta.sourceAppSigningIdentifier,
                                                      *verifier_)) {
    return false;
  }
  // An attributed flow can still be declined here, and then handleNewFlow connects it directly.
  return controller->handle(flow);
}

void BrowserProtectionProvider::wake() {
  if (const auto controller = this->controller()) controller->renew();
}

}  // namespace qv::browser_daemon
