/*
 * Keeps one shared relay connection to an exit and opens streams through it. The credential is
 * turned into a relay target with a Basic authorization value when the object is built. open gets
 * a usable connection from connection, asks it for a stream, and tries once more on a new
 * connection if the first one died. The mutex covers just the cached pointer and is not held
 * across a co_await, so several callers may be connecting at the same time.
 */
#include "qv/browser_provider/exit_relay.hpp"

#include <algorithm>

#include "qv/base/encoding.hpp"

namespace qv::browser_provider {

// Clamps before narrowing: 70000 becomes 65535 and -1 becomes 0, where a bare cast would wrap
// 70000 to 4464.
std::uint16_t hop_port(std::int64_t port) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(port, 0, 65535));
}

// Joins the two with a colon before encoding, so "a" and "b" give "Basic YTpi". A reader splits at
// the first colon, so the username must not contain one.
std::string proxy_authorization(const std::string& username, const std::string& password) {
  return "Basic " + base::base64_encode(username + ":" + password);
}

namespace {

browser_relay::RelayTarget target_of(const browser_core::Credential& credential) {
  browser_relay::RelayTarget target;
  target.host = credential.host;
  target.port = hop_port(credential.port);
  target.proxy_authorization = proxy_authorization(credential.username, credential.password);
  return target;
}

}  // namespace

ExitRelay::ExitRelay(asio::any_io_executor executor, const browser_core::Credential& credential,
                     browser_relay::RelayWindows windows)
    : executor_(std::move(executor)),
      configuration_(target_of(credential)),
      password_(credential.password),
      windows_(windows) {}

asio::awaitable<browser_relay::RelayResult<std::shared_ptr<browser_relay::RelayConnection>>>
ExitRelay::connection(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->usable()) co_return connection_;
  }
  auto connecting =
      browser_relay::RelayConnection::connect(executor_, configuration_, windows_, timeout);
  auto made = co_await std::move(connecting);
  if (!made) co_return unexpected(std::move(made.error()));
  std::lock_guard lock(mutex_);
  // Another caller may have made one meanwhile; either serves.
  if (!connection_ || !connection_->usable()) connection_ = *made;
  co_return connection_;
}

// g++ 12 takes the coroutine frame's destruction of the result for a free of a non-heap
// pointer (a false positive of -Wfree-nonheap-object on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
asio::awaitable<browser_relay::RelayResult<std::unique_ptr<browser_relay::RelayStream>>>
ExitRelay::open(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // One deadline for both steps: what connecting uses up is taken from the time for opening the
  // stream.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto getting = connection(timeout);
  auto connection = co_await std::move(getting);
  if (!connection) co_return unexpected(std::move(connection.error()));
  // At least 1 ms, so a spent budget does not turn into a zero or negative timeout.
  const auto left =
      std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()));
  auto opening = (*connection)->open(host, port, left);
  auto opened = co_await std::move(opening);
  if (!opened && !(*connection)->usable()) {
    // The connection went away (GOAWAY, failure) before it took the stream: once more on a
    // new one.
    auto again = this->connection(timeout);
    auto fresh = co_await std::move(again);
    // If no new connection can be made, the error of the first open is what the caller gets.
    if (fresh) {
      auto retrying = (*fresh)->open(std::move(host), port, left);
      opened = co_await std::move(retrying);
    }
  }
  co_return std::move(opened);
}
#pragma GCC diagnostic pop

}  // namespace qv::browser_provider
