#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/tunnel/error.hpp"
#include "qv/tunnel/key.hpp"
#include "qv/tunnel/uapi.hpp"
#include "qv/vpn/error.hpp"

namespace qv::vpn {

// What the handshake wait reads of a running WireGuard tunnel. peer_stats is a blocking call
// that returns promptly (one call into the WireGuard bridge); it is made on the waiting
// coroutine's thread. Its failures are those of WireGuardTunnel::peer_stats: NotRunning when the
// device is gone, Malformed when the peer is not configured.
class PeerStatsSource {
 public:
  virtual ~PeerStatsSource() = default;
  virtual tunnel::Result<tunnel::PeerStats> peer_stats(const tunnel::Key& peer) const = 0;
};

// A PeerStatsSource over a borrowed tunnel with a matching peer_stats (WireGuardTunnel), which
// outlives the adapter.
template <class Tunnel>
class PeerStatsOf final : public PeerStatsSource {
 public:
  explicit PeerStatsOf(const Tunnel& tunnel) : tunnel_(&tunnel) {}

  tunnel::Result<tunnel::PeerStats> peer_stats(const tunnel::Key& peer) const override {
    return tunnel_->peer_stats(peer);
  }

 private:
  const Tunnel* tunnel_;
};

// The interval between two readings of the handshake wait.
inline constexpr std::chrono::milliseconds kHandshakePoll{500};

// Waits until `source` reports a handshake with `peer`, reading at once and then every 500 ms
// on `clock`. Succeeds at the first reading that carries a handshake time (logged as
// "handshake with {endpoint} after {elapsed}"). A failed reading ends the wait with
// Error::Tunnel of it. When a reading without handshake finds at least `budget` elapsed since
// the start, the wait fails with NoHandshake {endpoint, budget}; the budget is checked only
// between readings, so the wait may overrun it by one reading and one pause. `endpoint` is used
// only in texts.
//
// The caller races it against its cancellation signal (base::until_cancelled): under asio's
// cancellation the wait ends at once with Error::Cancelled. `clock` and `source` outlive the
// wait.
asio::awaitable<Result<void>> wait_for_handshake(base::Clock& clock, const PeerStatsSource& source,
                                                 tunnel::Key peer, std::string endpoint,
                                                 base::Clock::Duration budget);

}  // namespace qv::vpn
