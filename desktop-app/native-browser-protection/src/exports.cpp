// The flat functions of qv/native_browser_protection/browser_protection.h and
// qv/native_browser_protection/protection_sync.h over the process's control.

#include <mutex>

#include "qv/desktop_native/heap_text.hpp"
#include "qv/native_browser_protection/browser_protection.h"
#include "qv/native_browser_protection/control.hpp"
#include "qv/native_browser_protection/machine.hpp"
#include "qv/native_browser_protection/protection_sync.h"

namespace qv::native_browser_protection {
namespace {

// One lock covers both the lazy creation and the replacement of the control. As a function-local
// static it is built on first use, so callers need not care about static initialisation order.
std::mutex& control_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: calls may be under way on other threads while the process exits.
std::shared_ptr<SafariControl>& installed() {
  static auto* control = new std::shared_ptr<SafariControl>();
  return *control;
}

}  // namespace

// Returns a copy of the pointer, so a call under way keeps its control alive even if another is
// installed meanwhile. The lock covers only the lookup, not the call made on the control.
std::shared_ptr<SafariControl> safari_control() {
  std::lock_guard lock(control_mutex());
  auto& control = installed();
  // Also reached after a null control was installed: the next call then builds a new machine
  // control.
  if (!control) control = make_machine_control({});
  return control;
}

// A replaced control that nobody else holds is destroyed here with the lock held, so its
// destruction must not call back into safari_control().
void install_safari_control(std::shared_ptr<SafariControl> control) {
  std::lock_guard lock(control_mutex());
  installed() = std::move(control);
}

}  // namespace qv::native_browser_protection

using qv::native_browser_protection::safari_control;

extern "C" {

bool qv_safari_supported(void) {
  return true;
}

int32_t qv_safari_extension_state(void) {
  return safari_control()->extension_state();
}

bool qv_safari_extension_seen(void) {
  return safari_control()->extension_seen();
}

bool qv_safari_awaiting_approval(void) {
  return safari_control()->awaiting_approval();
}

int32_t qv_safari_last_failure_code(void) {
  return safari_control()->last_failure_code();
}

int32_t qv_safari_status(void) {
  return safari_control()->status();
}

int32_t qv_safari_enable(char** error) {
  if (error != nullptr) *error = nullptr;
  auto enabled = safari_control()->enable();
  // Results 0 and 1 leave `*error` null. The text is a heap copy that the caller frees with
  // qv_desk_free.
  if (enabled.result == -1 && error != nullptr && enabled.message) {
    *error = qv::desktop_native::heap_text(*enabled.message);
  }
  return enabled.result;
}

void qv_safari_start_if_ready(void) {
  safari_control()->start_if_ready();
}

void qv_safari_resume(void) {
  safari_control()->resume();
}

void qv_safari_disable(void) {
  safari_control()->disable();
}

void qv_safari_open_safari(void) {
  safari_control()->open_browser();
}

void qv_safari_open_approval(void) {
  safari_control()->open_approval();
}

int32_t qv_safari_sync(void) {
  return safari_control()->sync() ? 1 : 0;
}

}  // extern "C"
