#pragma once

// The one byte-stream interface a TCP session copies between: the browser's flow, a direct TCP
// connection, and a CONNECT stream through the exit.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/browser_relay/relay_connection.hpp"

namespace qv::browser_provider {

struct StreamError {
  std::string message;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

template <class T>
using StreamResult = Result<T, StreamError>;

// One direction's operation at a time; every call on the executor the stream was made for.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to buffer.size() bytes; 0 once the peer has ended its direction.
  virtual asio::awaitable<StreamResult<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Completes once every byte was taken.
  virtual asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> data) = 0;
  // Ends our direction; reading goes on.
  virtual void shutdown_write() = 0;
  // Ends both directions; `refused` resets the peer where the transport can. Later calls do
  // nothing.
  virtual void close(bool refused) = 0;
};

// A TCP socket: an accepted flow of the browser, or a direct connection. A refused close is a
// reset (SO_LINGER 0); any other close is a FIN.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // Connects to `address`:`port` within `timeout` on `clock`.
  static asio::awaitable<StreamResult<std::unique_ptr<TcpStream>>> connect(
      asio::any_io_executor executor, base::Clock& clock, std::string address, std::uint16_t port,
      base::Clock::Duration timeout);

  asio::awaitable<StreamResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> data) override;
  void shutdown_write() override;
  void close(bool refused) override;

 private:
  asio::ip::tcp::socket socket_;
  bool read_ended_ = false;
};

// A CONNECT stream through the exit; any close resets the stream when it is still open.
class RelayByteStream final : public ByteStream {
 public:
  explicit RelayByteStream(std::unique_ptr<browser_relay::RelayStream> stream)
      : stream_(std::move(stream)) {}

  asio::awaitable<StreamResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> data) override;
  void shutdown_write() override;
  void close(bool refused) override;

 private:
  std::unique_ptr<browser_relay::RelayStream> stream_;
  bool closed_ = false;
};

}  // namespace qv::browser_provider
