/*
 * Fills the function table with the linked core's entry points, so callers reach the core through
 * pointers that another table could replace.
 */
#include "qv/tunnel_extension/core_functions.hpp"

namespace qv::tunnel_extension {

CoreFunctions real_core_functions() {
  return {.start = &qv_core_start,
          .start_tunnel = &qv_core_start_tunnel,
          .stop_tunnel = &qv_core_stop_tunnel,
          .app_message = &qv_core_app_message,
          .network_changed = &qv_core_network_changed,
          .sleep = &qv_core_sleep,
          .wake = &qv_core_wake};
}

}  // namespace qv::tunnel_extension
