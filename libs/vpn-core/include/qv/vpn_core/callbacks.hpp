#pragma once

#include "qv/vpn_core/qv_core.h"

namespace qv::vpn_core::host {

// The host's callback record and the context handed back to each callback, copied once when the
// core starts and kept unchanged for the life of the process.
struct Callbacks {
  qv_callbacks table{};
  void* context = nullptr;

  // Whether the four required callbacks (all but `log`) are set.
  bool complete() const {
    return table.apply_settings && table.stopped && table.read_token && table.event;
  }
};

}  // namespace qv::vpn_core::host
