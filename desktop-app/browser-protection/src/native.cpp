/*
 * Tells whether all twelve native functions are set, since calling an empty std::function throws
 * std::bad_function_call.
 */
#include "qv/browser_protection/native.hpp"

namespace qv::browser_protection {

bool ProtectionNative::complete() const {
  return supported && status && awaiting_approval && extension_state && extension_seen &&
         last_failure_code && start_if_ready && resume && enable && disable && open_safari &&
         open_approval;
}

}  // namespace qv::browser_protection
