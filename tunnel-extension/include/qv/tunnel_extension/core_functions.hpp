#pragma once

// The VPN core's flat interface as the provider calls it: one pointer per exported function,
// so that the process entry hands in the real exports and tests a recording fake.

#include "qv/vpn_core/qv_core.h"

namespace qv::tunnel_extension {

struct CoreFunctions {
  decltype(&qv_core_start) start = nullptr;
  decltype(&qv_core_start_tunnel) start_tunnel = nullptr;
  decltype(&qv_core_stop_tunnel) stop_tunnel = nullptr;
  decltype(&qv_core_app_message) app_message = nullptr;
  decltype(&qv_core_network_changed) network_changed = nullptr;
  decltype(&qv_core_sleep) sleep = nullptr;
  decltype(&qv_core_wake) wake = nullptr;
};

// The core linked into this program (defined with the program, which links the core).
CoreFunctions real_core_functions();

}  // namespace qv::tunnel_extension
