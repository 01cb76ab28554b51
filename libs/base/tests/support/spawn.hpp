#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace qv::base::testing {

// The result of a spawned coroutine, filled when it ends.
template <class T>
using Outcome = std::shared_ptr<std::optional<T>>;

// Spawns `coroutine` on `context`; an exception escaping it fails the test run.
template <class T>
Outcome<T> spawn(asio::io_context& context, asio::awaitable<T> coroutine) {
  auto outcome = std::make_shared<std::optional<T>>();
  asio::co_spawn(context, std::move(coroutine), [outcome](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    outcome->emplace(std::move(value));
  });
  return outcome;
}

// The same, with a signal through which the test cancels the coroutine the asio way.
template <class T>
Outcome<T> spawn(asio::io_context& context, asio::awaitable<T> coroutine,
                 asio::cancellation_signal& signal) {
  auto outcome = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      context, std::move(coroutine),
      asio::bind_cancellation_slot(signal.slot(), [outcome](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        outcome->emplace(std::move(value));
      }));
  return outcome;
}

// Runs every handler that is ready now.
inline void run_ready(asio::io_context& context) {
  context.restart();
  context.poll();
}

}  // namespace qv::base::testing
