#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "qv/base/result.hpp"

namespace qv::base::detail {

// Runs `op` and `stop` side by side on a strand of the caller's executor (so they never run at the
// same time, whatever threads serve the executor). When one ends, the other gets asio's
// cancellation, and the race completes once both have ended. Gives op's value when `op` ended
// first (std::monostate for void), empty when `stop` did. An exception of `op` propagates.
// T is default-constructible (asio's co_spawn).
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> race(
    asio::awaitable<T> op, asio::awaitable<void> stop) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, std::move(op), asio::experimental::deferred),
      asio::co_spawn(strand, std::move(stop), asio::experimental::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, stop_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    if (order[0] != 0) co_return std::nullopt;
    if (op_error) std::rethrow_exception(op_error);
    co_return std::monostate{};
  } else {
    auto [order, op_error, value, stop_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    if (order[0] != 0) co_return std::nullopt;
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
}

// Result<T, E> for an operation that gives T; an operation that already gives Result<T, E> keeps
// its type, so that wrappers of the same error nest flat.
template <class T, class E>
struct Flattened {
  using type = Result<T, E>;
};
template <class T, class E>
struct Flattened<Result<T, E>, E> {
  using type = Result<T, E>;
};

template <class T, class E, class Value>
typename Flattened<T, E>::type flattened(Value&& value) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return typename Flattened<T, E>::type(std::forward<Value>(value));
  }
}

}  // namespace qv::base::detail
