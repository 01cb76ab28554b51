#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "qv/api/error.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn/peer_api.hpp"

namespace qv::vpn {

// The pauses before the second to the fifth call of a protocol offer: 10.2 s in all.
inline constexpr std::array<std::chrono::milliseconds, 4> kOfferRetryPauses = {
    std::chrono::milliseconds(700), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3000), std::chrono::milliseconds(5000)};

// Whether a protocol offer call is made again after `error`: the service answered 409 (the
// lease is busy) or a 5xx status.
bool is_retryable(const api::ApiError& error);

// Awaits `call()`, which makes a new awaitable ApiResult<T> each time, until a call succeeds,
// fails with an error that is not retryable, or the pauses are used up; between calls it
// sleeps the next pause on `clock`. Gives the last call's result, or Cancelled when asio
// cancelled a pause. The clock outlives the wait.
template <class T, class Call>
asio::awaitable<qv::Result<ApiResult<T>, base::Cancelled>> retrying(base::Clock& clock, Call call) {
  for (std::size_t calls = 1;; ++calls) {
    ApiResult<T> result = co_await call();
    const bool last =
        result.has_value() || calls > kOfferRetryPauses.size() || !is_retryable(result.error());
    if (last) co_return result;
    const auto slept = co_await base::sleep_for(clock, kOfferRetryPauses[calls - 1]);
    if (!slept) co_return unexpected(base::Cancelled{});
  }
}

}  // namespace qv::vpn
