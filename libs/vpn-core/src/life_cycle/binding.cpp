/*
 * Keeps the network under the tunnel and a flag for whether to bind to it, each under its own
 * mutex.
 */
#include "qv/vpn_core/binding.hpp"

namespace qv::vpn_core::network {

Underlying Binding::underlying() const {
  std::lock_guard lock(network_mutex_);
  return underlying_;
}

void Binding::set_underlying(Underlying next) {
  {
    std::lock_guard lock(network_mutex_);
    underlying_ = next;
  }
  // Holds nothing but waits: whoever has binding_mutex_ finishes before this returns. The new
  // network is already stored, and network_mutex_ is released, so the two locks are not held
  // together.
  std::lock_guard wait_for_binding(binding_mutex_);
}

void Binding::use_default() {
  std::lock_guard lock(binding_mutex_);
  bound_ = false;
}

Underlying Binding::bind_underlying() {
  {
    std::lock_guard lock(binding_mutex_);
    bound_ = true;
  }
  // Read after the flag is set, so the caller gets the network as it is once binding is on.
  return underlying();
}

bool Binding::bound() const {
  std::lock_guard lock(binding_mutex_);
  return bound_;
}

}  // namespace qv::vpn_core::network
