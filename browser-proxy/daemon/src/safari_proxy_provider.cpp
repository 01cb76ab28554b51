/*
 * Passes the proxy service's callbacks on to one controller, kept both here and in the host. The
 * local pointer is guarded by the mutex, and each callback works on its own copy outside the lock.
 * Completions run before the callback returns, after the controller call.
 */
#include "safari_proxy_provider.hpp"

#include "qv/base/log.hpp"

namespace qv::browser_daemon {
namespace {

constexpr std::string_view kLog = "qv_browser_daemon::provider";

}  // namespace

std::shared_ptr<HostedController> SafariProxyProvider::controller() const {
  std::lock_guard lock(mutex_);
  return controller_;
}

void SafariProxyProvider::start_proxy(netext::StartCompletion completion) {
  auto controller = make_ ? make_() : nullptr;
  {
    std::lock_guard lock(mutex_);
    controller_ = controller;
  }
  // Comes before start(), so a path the host already knows reaches the controller first.
  host_->setCurrent(controller);
  if (controller) {
    controller->start();
  } else {
    base::log::warn(kLog, "the proxy runs without a controller");
  }
  completion(std::nullopt);
}

void SafariProxyProvider::stop_proxy(netext::StopReason, netext::StopCompletion completion) {
  std::shared_ptr<HostedController> controller;
  {
    std::lock_guard lock(mutex_);
    // Moving leaves the member null, so a second stop skips the controller and just completes.
    controller = std::move(controller_);
  }
  if (controller) {
    controller->stop();
    base::log::info(kLog, "the controller stopped");
  }
  host_->setCurrent(nullptr);
  completion();
}

void SafariProxyProvider::handle_app_message(std::vector<std::uint8_t>,
                                             std::optional<netext::MessageCompletion> completion) {
  if (!completion) return;
  const auto controller = this->controller();
  const auto answer = controller ? controller->diagnostics() : std::nullopt;
  // Having no controller and having no diagnostics give the same empty answer.
  if (!answer) return (*completion)(std::nullopt);
  (*completion)(std::vector<std::uint8_t>(answer->begin(), answer->end()));
}

void SafariProxyProvider::wake() {
  if (const auto controller = this->controller()) controller->renew();
}

}  // namespace qv::browser_daemon
