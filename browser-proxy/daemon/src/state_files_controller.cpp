/*
 * Answers straight from the state files, so the sync's time limit goes unused and `done` runs
 * before the call returns.
 */
#include "hosted_controller.hpp"

namespace qv::browser_daemon {

std::optional<std::string> StateFilesController::diagnostics() const {
  const auto runtime = store_.runtime();
  // A missing record yields the text `null`, not an empty optional.
  if (!runtime) return std::string("null");
  return browser_core::encode(*runtime);
}

void StateFilesController::sync(browser_core::ProviderSyncRequest request,
                                std::chrono::milliseconds,
                                std::function<void(browser_core::ProviderSnapshot)> done) {
  // A failed write still answers what the files hold.
  (void)store_.replaceSettings(request.settings);
  done(store_.snapshot());
}

}  // namespace qv::browser_daemon
