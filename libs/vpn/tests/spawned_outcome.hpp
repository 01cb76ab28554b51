#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

// Coroutines started on a context that the test runs by hand.
namespace qv::vpn::testing {

// Starts `op` on `context`; the outcome holds its value once it has ended.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& context, asio::awaitable<T> op) {
  auto outcome = std::make_shared<std::optional<T>>();
  asio::co_spawn(context, std::move(op), [outcome](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    outcome->emplace(std::move(value));
  });
  return outcome;
}

// Runs every handler that is ready now (a context that ran out of work is stopped: restart it).
inline void run_ready(asio::io_context& context) {
  context.restart();
  context.poll();
}

}  // namespace qv::vpn::testing
