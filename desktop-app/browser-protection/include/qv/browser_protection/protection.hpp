#pragma once

// The app's side of the browser protection: its status record made from the native readings,
// the attempts to turn it on and off, and the check when the app becomes ready. The memory of
// the last failed attempt lives here, for the life of the process, and is never stored.
//
// Thread-safe: the window's commands and the start-time check may overlap; the native layer
// serialises its own work. Every member blocks (native calls): call it from a blocking pool.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "qv/browser_protection/native.hpp"
#include "qv/browser_protection/status.hpp"

namespace qv::browser_protection {

class BrowserProtection {
 public:
  // `native` is complete.
  explicit BrowserProtection(ProtectionNative native);

  // Reads the native state; starts a configured, stopped proxy whose extension is enabled, and
  // forgets the last failure once the proxy runs.
  ProtectionStatus safari_status();
  // One attempt to turn the protection on (its status is read afterwards by the caller).
  void attempt_enable();
  // Turns the protection off and reads the status.
  ProtectionStatus safari_disable();
  // At the app's ready: resumes a configured protection and logs how it stands.
  void safari_at_start();

  const ProtectionNative& native() const { return native_; }

 private:
  std::optional<std::string> last_problem() const;
  void set_last_problem(std::optional<std::string> problem);

  ProtectionNative native_;
  mutable std::mutex problem_lock_;
  std::optional<std::string> last_problem_;
  std::atomic<bool> last_attempt_failed_{false};
};

}  // namespace qv::browser_protection
