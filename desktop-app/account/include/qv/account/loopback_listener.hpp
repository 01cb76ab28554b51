#pragma once

// The one-shot HTTP endpoint on 127.0.0.1 where a browser sign-in comes back: it serves the
// browser's redirect, checks its path and state, shows a short page and hands the code (or the
// cancellation, or the error) to the waiting flow. Every other request gets "404 Not Found".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "qv/account/app_error.hpp"
#include "qv/account/redirect_request.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"

namespace qv::account::in_app {

struct ListenerLimits {
  std::chrono::seconds redirect_wait{600};  // for a usable redirect, from the start of the wait
  std::chrono::seconds request_read{10};    // for one connection's request bytes
  static constexpr std::size_t kRequestBufferSize = 8192;
};

// No usable redirect within the wait limit.
struct RedirectExpired {
  friend bool operator==(RedirectExpired, RedirectExpired) = default;
};

using RedirectWait = std::variant<RedirectOutcome, RedirectExpired>;

struct LoopbackListener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a port the system picks. Io with the system's error otherwise.
Result<LoopbackListener, AppError> bind_loopback_listener(const asio::any_io_executor& executor);

// Serves `listener` until one outcome arrives, the wait limit passes on `clock`, or accepting
// fails (Io). Each connection runs as its own task on the listener's executor; they end on their
// own after the wait. A connection that has sent nothing yet is closed at the read limit, or
// earlier to make room: when too many wait at once, or when accepting runs out of descriptors,
// the oldest goes. When the wait ends or is dropped the port is closed. `clock` outlives every
// connection task.
asio::awaitable<Result<RedirectWait, AppError>> wait_for_redirect(LoopbackListener listener,
                                                                  RedirectExpectation expectation,
                                                                  base::Clock& clock,
                                                                  ListenerLimits limits = {});

// "Apple" cancellations: "user_cancelled_authorize", "user_trigger_new_signin_flow" (either also
// with the prefix "apple_"), or nothing.
bool is_apple_cancel(std::string_view error);

}  // namespace qv::account::in_app
