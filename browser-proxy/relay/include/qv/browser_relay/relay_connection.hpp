#pragma once

// The relay hop of the browser proxy: one HTTP/2 connection over TLS to an exit, carrying
// CONNECT streams (RFC 9113 section 8.5) authorised by one "Proxy-Authorization" header.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qv/base/result.hpp"

namespace qv::browser_relay {

// Why a connection or a stream failed, in words for the log and the caller.
struct RelayError {
  std::string message;
  friend bool operator==(const RelayError&, const RelayError&) = default;
};

template <class T>
using RelayResult = Result<T, RelayError>;

// Where the hop goes and how it is authorised. The exit's certificate is always verified, for
// `host`, against the system's roots.
struct RelayTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string proxy_authorization;  // the whole header value, "Basic ..."
};

// Receive windows the client announces: per stream and for the whole connection.
struct RelayWindows {
  std::int32_t stream = 1 << 20;
  std::int32_t connection = 16 << 20;
};

namespace detail {
struct ConnectionCore;
struct StreamCore;
}  // namespace detail

// One CONNECT stream through the exit: a byte stream to the target. Reads give at most
// 64 KiB; bytes count as taken from the exit's window only once read, so a slow reader
// slows the exit. Operations of one direction are not started while another of that direction
// runs. Destroying it cancels the stream when it is still open.
class RelayStream {
 public:
  static constexpr std::size_t kMaxRead = 64 * 1024;

  explicit RelayStream(std::shared_ptr<detail::StreamCore> core);
  ~RelayStream();
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  // Bytes into `buffer`; 0 when the exit has ended the stream cleanly.
  asio::awaitable<RelayResult<std::size_t>> read(std::span<std::uint8_t> buffer);
  // Completes once nghttp2 has taken every byte.
  asio::awaitable<RelayResult<void>> write(std::span<const std::uint8_t> data);
  // Ends our direction (END_STREAM); reads go on.
  void shutdown_write();
  // Resets the stream (RST_STREAM CANCEL).
  void cancel();

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

// The client session: TLS 1.2 or later with SNI and host-name verification, ALPN "h2"
// required, libnghttp2 on a strand of the given executor. Streams beyond the exit's limit of
// concurrent streams wait in nghttp2's queue. After a GOAWAY or a failure it takes no new
// streams (`usable` is false); open streams finish. Shared by its streams.
class RelayConnection {
 public:
  static asio::awaitable<RelayResult<std::shared_ptr<RelayConnection>>> connect(
      asio::any_io_executor executor, RelayTarget target, RelayWindows windows = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  explicit RelayConnection(std::shared_ptr<detail::ConnectionCore> core);
  ~RelayConnection();

  // CONNECT to `host`:`port` (an IPv6 address goes in brackets); a name is sent unresolved.
  // Succeeds on a 2xx answer within `timeout`.
  asio::awaitable<RelayResult<std::unique_ptr<RelayStream>>> open(
      std::string host, std::uint16_t port,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool usable() const;
  // Ends the connection; its streams fail.
  void close();

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

// "host:port", with an IPv6 address in brackets.
std::string authority(const std::string& host, std::uint16_t port);

}  // namespace qv::browser_relay
