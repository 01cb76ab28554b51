/*
 * Turns native readings into the status record and remembers how the last attempt to enable went.
 * An attempt stores its failure flag and message, safari_status() reports them while the proxy is
 * not running, and a running proxy clears both. Turning off and the start-time check end in that
 * same reading, so they can also start a stopped proxy.
 */
#include "qv/browser_protection/protection.hpp"

#include "qv/base/log.hpp"

namespace qv::browser_protection {
namespace {

constexpr std::string_view kLog = "qv_desktop::safari";

// Native status readings.
constexpr int kStopped = 1;
// Extension states.
constexpr int kExtensionApproval = 1;
constexpr int kExtensionEnabled = 2;
// The activation's error when the app bundle lacks the browser proxy.
constexpr int kMissingFromApp = 4;

std::string_view enable_word(int code) {
  if (code == 0) return "done";
  if (code == 1) return "waiting for approval";
  return "failed";
}

}  // namespace

BrowserProtection::BrowserProtection(ProtectionNative native) : native_(std::move(native)) {}

std::optional<std::string> BrowserProtection::last_problem() const {
  // Returns a copy made under the lock, so no reference to the guarded string escapes.
  std::lock_guard lock(problem_lock_);
  return last_problem_;
}

void BrowserProtection::set_last_problem(std::optional<std::string> problem) {
  std::lock_guard lock(problem_lock_);
  last_problem_ = std::move(problem);
}

ProtectionStatus BrowserProtection::safari_status() {
  const bool supported = native_.supported();
  int status = native_.status();
  const bool awaiting = native_.awaiting_approval();
  const int extension = native_.extension_state();
  const bool seen = native_.extension_seen();
  const int failure = native_.last_failure_code();
  if (status == kStopped && extension == kExtensionEnabled) {
    native_.start_if_ready();
    // Read again because the start may have changed it; the fields below use this newer value.
    status = native_.status();
  }

  ProtectionStatus out;
  out.supported = supported;
  out.proxy = proxy_word(status);
  const bool running = out.running();
  if (running) {
    last_attempt_failed_.store(false);
    set_last_problem(std::nullopt);
  }
  // Approval wins over running: with extension state 1 and status 3 the word is "approval", yet
  // awaiting_approval below is false.
  if (extension == kExtensionApproval) {
    out.system_extension = "approval";
  } else if (extension == kExtensionEnabled || running) {
    out.system_extension = "allowed";
  } else {
    out.system_extension = "none";
  }
  out.awaiting_approval = !running && (extension == kExtensionApproval || awaiting);
  out.last_attempt_failed = !running && last_attempt_failed_.load();
  out.configured = status != 0;
  out.safari_extension = seen;
  out.missing_from_app = !running && failure == kMissingFromApp;
  if (!running) out.problem = last_problem();
  return out;
}

void BrowserProtection::attempt_enable() {
  auto answer = native_.enable();
  // Cleared first, so a failure without a message does not keep the text of an earlier one.
  set_last_problem(std::nullopt);
  if (answer.message) {
    base::log::warn(kLog, "Safari protection: {}", *answer.message);
    // A message that comes with code 0 or 1 is logged but not kept as a problem.
    if (answer.code < 0) set_last_problem(std::move(answer.message));
  }
  base::log::info(kLog, "Safari protection: enable {}", enable_word(answer.code));
  last_attempt_failed_.store(answer.code < 0);
}

ProtectionStatus BrowserProtection::safari_disable() {
  native_.disable();
  base::log::info(kLog, "Safari protection: off");
  return safari_status();
}

void BrowserProtection::safari_at_start() {
  // Resuming comes before the reading, so the logged status reflects it; this happens even where
  // the protection turns out to be unsupported.
  native_.resume();
  const auto status = safari_status();
  if (!status.supported) return;
  base::log::info(kLog,
                  "Safari protection at start: {} (system extension {}, configured {}, Safari "
                  "extension {})",
                  status.proxy, status.system_extension, status.configured,
                  status.safari_extension ? "on" : "not seen");
}

}  // namespace qv::browser_protection
