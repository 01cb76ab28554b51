#pragma once

// What the daemon's process holds for its provider: the group's state folder (none when it
// could not be prepared), the one running controller, and the last network path. The sync is
// answered by the controller when one runs, else from the state files, else empty.
//
// Every operation is safe from any thread; the lock is never held across a call into the
// controller.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "hosted_controller.hpp"
#include "qv/base/repeat_log.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/netext/path_monitor.hpp"

namespace qv::browser_daemon {

class ProviderHost {
 public:
  // How long a sync waits for the controller to apply the settings.
  static constexpr std::chrono::milliseconds kSyncWait{12'000};

  explicit ProviderHost(std::optional<browser_core::SharedStore> store)
      : store_(std::move(store)) {}

  const std::optional<browser_core::SharedStore>& store() const { return store_; }

  std::shared_ptr<HostedController> current() const;
  // Sets (or, with none, clears) the running controller; a new one hears the last path.
  void setCurrent(std::shared_ptr<HostedController> controller);

  // A path update of the daemon's monitor, for the running controller and the next one.
  void pathChanged(const netext::Path& path);

  void sync(browser_core::ProviderSyncRequest request,
            std::function<void(browser_core::ProviderSnapshot)> done) const;

 private:
  const std::optional<browser_core::SharedStore> store_;
  mutable std::mutex mutex_;
  // Any member can make the settings fail to store, as often as it likes.
  mutable base::RepeatLog unstored_{std::chrono::seconds(10)};
  std::shared_ptr<HostedController> current_;
  std::optional<netext::Path> path_;
};

}  // namespace qv::browser_daemon
