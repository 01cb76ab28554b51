#pragma once

// An exit credential turned into the relay hop that every relayed connection and the
// connection check go through.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/records.hpp"
#include "qv/browser_relay/relay_connection.hpp"

namespace qv::browser_provider {

// Immutable after creation and shared freely; its one HTTP/2 connection is made on first use
// and made anew after a GOAWAY or a failure (streams of the old one finish). Thread-safe.
class ExitRelay {
 public:
  // `windows`: what its connections announce (the relay benchmark compares sizes).
  ExitRelay(asio::any_io_executor executor, const browser_core::Credential& credential,
            browser_relay::RelayWindows windows = {});

  // The hop: the credential's host, its port clamped to 0...65535, and the one header
  // "Proxy-Authorization: Basic base64(username:password)".
  const browser_relay::RelayTarget& configuration() const { return configuration_; }
  // The credential's password, to tell whether a later credential needs a new hop.
  const base::SecureString& password() const { return password_; }

  // A CONNECT stream to `host`:`port` through the exit.
  asio::awaitable<browser_relay::RelayResult<std::unique_ptr<browser_relay::RelayStream>>> open(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

 private:
  asio::awaitable<browser_relay::RelayResult<std::shared_ptr<browser_relay::RelayConnection>>>
  connection(std::chrono::milliseconds timeout);

  const asio::any_io_executor executor_;
  const browser_relay::RelayTarget configuration_;
  const base::SecureString password_;
  const browser_relay::RelayWindows windows_;
  std::mutex mutex_;
  std::shared_ptr<browser_relay::RelayConnection> connection_;
};

// The port of a hop: `port` clamped to 0...65535.
std::uint16_t hop_port(std::int64_t port);
// "Basic " and the standard base64 of "username:password".
std::string proxy_authorization(const std::string& username, const std::string& password);

}  // namespace qv::browser_provider
