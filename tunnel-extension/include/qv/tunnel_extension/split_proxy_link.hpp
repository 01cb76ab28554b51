#pragma once

// Where the packet tunnel provider and the split-tunnel proxy of the same process meet: the
// tunnel's own ranges while tunnel settings are applied, and the running split proxy, which a
// stop of the VPN by the user also stops.
//
// Threads: every operation may be called from any thread. `lock` is held only to copy or
// replace the members, never while a lock of the provider is held; the proxy is asked to
// cancel itself after it is released.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qv/tunnel_extension/tunnel_settings.hpp"

namespace qv::tunnel_extension {

// What the link may ask of the split proxy.
class SplitProxy {
 public:
  virtual ~SplitProxy() = default;
  // The proxy ends its own configuration, without an error.
  virtual void cancelProxy() = 0;
  // The tunnel's own ranges changed (set, replaced or cleared without a stop by the user).
  virtual void insideChanged() {}
};

class SplitProxyLink {
 public:
  // The settings are applied: in "tunnel" mode `inside` becomes their addresses followed by
  // their DNS servers as ranges; in any other mode it becomes none.
  void tunnelApplied(const TunnelSettings& settings);

  // The tunnel stopped: `inside` becomes none, and when the user (or the core) ended the VPN
  // the registered proxy is asked to cancel itself; otherwise it is told the ranges changed.
  void tunnelEnded(bool byUser);

  // A copy of the tunnel's own ranges; none while no tunnel settings are applied.
  std::optional<std::vector<Cidr>> inside() const;

  // The split proxy registers itself once it runs and clears the registration (an empty
  // pointer) when its settings are refused or it stops.
  void setProxy(std::weak_ptr<SplitProxy> proxy);

 private:
  mutable std::mutex lock;
  std::optional<std::vector<Cidr>> inside_;
  std::weak_ptr<SplitProxy> proxy_;
};

}  // namespace qv::tunnel_extension
