#pragma once

// The core's record of the underlying network, and whether the core's sockets are bound to
// it. Nothing in this system binds sockets to an interface: `bound` is kept but not read.
//
// Threads: read and written from the owner's task; the two locks ("network lock" and
// "binding lock") are held only for a copy or a store, never together.

#include <cstdint>
#include <mutex>

#include "qv/vpn_core/job.hpp"

namespace qv::vpn_core::network {

struct Underlying {
  std::uint64_t network = 0;  // the host always reports 0
  Kind kind = Kind::None;

  bool online() const { return kind != Kind::None; }

  friend bool operator==(const Underlying&, const Underlying&) = default;
};

class Binding {
 public:
  Underlying underlying() const;
  // Stores `next`, then waits for a concurrent `use_default` or `bind_underlying`.
  void set_underlying(Underlying next);
  void use_default();
  Underlying bind_underlying();
  bool bound() const;

 private:
  mutable std::mutex network_mutex_;  // "network lock"
  Underlying underlying_;
  mutable std::mutex binding_mutex_;  // "binding lock"
  bool bound_ = true;
};

}  // namespace qv::vpn_core::network
