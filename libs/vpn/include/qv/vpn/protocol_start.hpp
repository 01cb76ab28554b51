#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "qv/base/clock.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn/deferred_cleanup.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/protocol_engine.hpp"

namespace qv::vpn {

// A started protocol tunnel that is stopped in the background when dropped: its guard hands
// it to a "protocol-cleanup" thread that calls stop() (logging "stopping protocol tunnel
// failed" at error level when that fails) and then releases it. Lives as long as the
// connection; a default-made or moved-from one is empty.
class RunningProtocol {
 public:
  RunningProtocol() = default;
  // `tunnel` is not null.
  explicit RunningProtocol(std::unique_ptr<ProtocolTunnel> tunnel);

  bool has_value() const { return guard_.has_value(); }
  ProtocolTunnel& operator*() const { return **guard_; }
  ProtocolTunnel* operator->() const { return guard_->get(); }

 private:
  DeferredCleanup<std::unique_ptr<ProtocolTunnel>> guard_;
};

// How long start_protocol waits between two readings of a connecting tunnel's state.
inline constexpr std::chrono::milliseconds kProtocolStatePoll{100};

// Why start_protocol gave no tunnel: the start's error, or TimedOut when the budget ran out.
using ProtocolStartFailure = std::variant<Error, base::TimedOut>;

// Starts a tunnel through `engines` and waits, reading its state every 100 ms on `clock`, until
// it has connected; the whole start runs under `budget`. The engine's failure is the result; a
// tunnel that ends or fails before it connects gives Setup "protocol tunnel did not connect".
//
// The caller races it against its cancellation signal (base::until_cancelled). When the budget
// runs out or the attempt is cancelled, the start is dropped where it stands; a tunnel already
// started is stopped in the background, as in every failure. `clock` outlives the start.
asio::awaitable<qv::Result<RunningProtocol, ProtocolStartFailure>> start_protocol(
    base::Clock& clock, ProtocolEngines engines, ProtocolDescriptor descriptor,
    TunnelContext context, base::Clock::Duration budget);

}  // namespace qv::vpn
