/*
 * Path updates and controller changes each store their own half of the state and copy the other
 * half under one lock, then call the controller once it is released. Whichever comes second
 * therefore delivers the path, and a controller set before any path is known waits for the next
 * update. Sync holds its own reference, so a concurrent replacement cannot destroy the controller
 * mid-call.
 */
#include "provider_host.hpp"

#include "qv/base/log.hpp"

namespace qv::browser_daemon {
namespace {

constexpr std::string_view kLog = "qv_browser_daemon::provider_host";

}  // namespace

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
  if (auto written = store_->replaceSettings(request.settings); !written) {
    // The repeat log is shared state, so it is consulted under the lock; an empty result means no
    // warning this time.
    std::optional<std::string> line;
    {
      std::lock_guard lock(mutex_);
      line = unstored_.line(written.error().message());
    }
    if (line) base::log::warn(kLog, "the sync's settings were not stored: {}", *line);
  }
  done(store_->snapshot());
}

}  // namespace qv::browser_daemon
