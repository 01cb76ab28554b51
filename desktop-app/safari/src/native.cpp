/*
 * Reports a `SafariNative` complete only when every member tested here is set; one empty member
 * gives false.
 */
#include "qv/desktop_safari/native.hpp"

namespace qv::desktop_safari {

bool SafariNative::complete() const {
  return supported && status && awaiting_approval && extension_state && extension_seen &&
         last_failure_code && start_if_ready && resume && enable && disable && open_safari &&
         open_approval;
}

}  // namespace qv::desktop_safari
