#include "provider_host.hpp"

namespace qv::browser_daemon {

std::shared_ptr<HostedController> ProviderHost::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void ProviderHost::setCurrent(std::shared_ptr<HostedController> controller) {
  std::optional<netext::Path> path;
  {
    std::lock_guard lock(mutex_);
    current_ = controller;
    path = path_;
  }
  if (controller && path) controller->pathChanged(*path);
}

void ProviderHost::pathChanged(const netext::Path& path) {
  std::shared_ptr<HostedController> controller;
  {
    std::lock_guard lock(mutex_);
    path_ = path;
    controller = current_;
  }
  if (controller) controller->pathChanged(path);
}

void ProviderHost::sync(browser_core::ProviderSyncRequest request,
                        std::function<void(browser_core::ProviderSnapshot)> done) const {
  if (auto controller = current()) {
    return controller->sync(std::move(request), kSyncWait, std::move(done));
  }
  if (!store_) return done(browser_core::ProviderSnapshot{});
  // A failed write still answers what the files hold.
  (void)store_->replaceSettings(request.settings);
  done(store_->snapshot());
}

}  // namespace qv::browser_daemon
