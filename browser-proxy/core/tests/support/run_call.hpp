#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace qv::browser_core::test_support {

// Runs one call to its end on an io_context of the calling thread.
template <class T>
T run(asio::awaitable<T> call) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(call), asio::use_future);
  context.run();
  return result.get();
}

}  // namespace qv::browser_core::test_support
