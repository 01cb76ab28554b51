#pragma once

// On-Demand's decisions on the stored configuration and the machine's path, and the pause
// between the starts it makes. Pure; the tunnel controller acts on them.

#include <chrono>
#include <optional>

#include "qv/base/clock.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/netext/path_monitor.hpp"

namespace qv::netext {

enum class OnDemandStep { Nothing, Connect, Disconnect };

// The first rule that matches the path decides: connect or disconnect; ignore, no matching
// rule, On-Demand off, a disabled configuration or no usable path mean nothing. A rule
// matches by interface (any; Wi-Fi; Ethernet = a wired path interface); a rule that names
// networks never matches, since no network names are known here.
OnDemandStep on_demand_step(const TunnelConfiguration& configuration,
                            const std::optional<Path>& path);

// Whether On-Demand is armed: enabled, On-Demand on and the path's first matching rule a
// connect rule.
bool on_demand_armed(const TunnelConfiguration& configuration, const std::optional<Path>& path);

// Whether local networks stay outside a block: with "include all networks" the exclude-local
// flag says so, without it local networks stay outside unless routes are enforced.
bool local_networks_outside(const TunnelConfiguration& configuration);

// The pause before On-Demand's next start: 5 s after the last start, doubled (up to 5 min)
// each time a session ends before it connected, back to 5 s once one connects.
class StartPacing {
 public:
  static constexpr std::chrono::seconds kShortest{5};
  static constexpr std::chrono::seconds kLongest{300};

  // When the next start may come (none before any start).
  std::optional<base::Clock::Instant> earliest() const;
  std::chrono::seconds pause() const { return pause_; }

  void started(base::Clock::Instant now) { last_start_ = now; }
  void ended_unconnected() { pause_ = std::min(pause_ * 2, kLongest); }
  void connected() { pause_ = kShortest; }

 private:
  std::optional<base::Clock::Instant> last_start_;
  std::chrono::seconds pause_ = kShortest;
};

}  // namespace qv::netext
