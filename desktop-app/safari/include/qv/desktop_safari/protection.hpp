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

#include "qv/desktop_safari/native.hpp"
#include "qv/desktop_safari/status.hpp"

namespace qv::desktop_safari {

class SafariProtection {
 public:
  // `native` is complete.
  explicit SafariProtection(SafariNative native);

  // Reads the native state; starts a configured, stopped proxy whose extension is enabled, and
  // forgets the last failure once the proxy runs.
  SafariStatus safari_status();
  // One attempt to turn the protection on (its status is read afterwards by the caller).
  void attempt_enable();
  // Turns the protection off and reads the status.
  SafariStatus safari_disable();
  // At the app's ready: resumes a configured protection and logs how it stands.
  void safari_at_start();

  const SafariNative& native() const { return native_; }

 private:
  std::optional<std::string> last_problem() const;
  void set_last_problem(std::optional<std::string> problem);

  SafariNative native_;
  mutable std::mutex problem_lock_;
  std::optional<std::string> last_problem_;
  std::atomic<bool> last_attempt_failed_{false};
};

}  // namespace qv::desktop_safari
