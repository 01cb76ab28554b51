/*
 * Binds the entries of the ProtectionNative table to the qv_safari C functions, so callers go
 * through the table and tests can pass a scripted one instead.
 */
#include "qv/browser_protection/native.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/native_browser_protection/browser_protection.h"

namespace qv::browser_protection {

ProtectionNative system_protection_native() {
  return {
      .supported = qv_safari_supported,
      .status = qv_safari_status,
      .awaiting_approval = qv_safari_awaiting_approval,
      .extension_state = qv_safari_extension_state,
      .extension_seen = qv_safari_extension_seen,
      .last_failure_code = qv_safari_last_failure_code,
      .start_if_ready = qv_safari_start_if_ready,
      .resume = qv_safari_resume,
      .enable =
          [] {
            // This entry needs a wrapper because the C call gives its text through an out pointer.
            // It starts null so that it has a defined value even if the call sets none.
            char* message = nullptr;
            const auto code = qv_safari_enable(&message);
            return EnableAnswer{code, desktop_native::take_c_string(message)};
          },
      .disable = qv_safari_disable,
      .open_safari = qv_safari_open_safari,
      .open_approval = qv_safari_open_approval,
  };
}

}  // namespace qv::browser_protection
