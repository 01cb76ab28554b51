#pragma once

// The one way the browser proxy's service clients send HTTP: an interface with a pooled send
// and a send over a fresh connection, and its implementation over libs/api's HTTP client.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qv/api/http.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

namespace qv::browser_core {

struct HttpRequest {
  api::http::Method method = api::http::Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as "Authorization: Bearer <token>" when not empty.
  base::SecureString bearer;
  std::string body;
  std::chrono::milliseconds timeout{8000};
};

struct HttpResponse {
  std::uint16_t status = 0;
  // None when the answer's body could not be read whole (too large, cut short).
  std::optional<std::string> body;
};

// A failure before an answer arrived (no network, time-out, TLS). Its text is libcurl's and
// technical: it is logged, never shown; callers show their own default sentence.
struct TransportError {
  std::string detail;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Implementations are safe to call from any thread; several calls may be in flight.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual asio::awaitable<Result<HttpResponse, TransportError>> send(HttpRequest request) = 0;
  // Over a connection that no earlier request used and no later one reuses. By default the
  // same as `send`.
  virtual asio::awaitable<Result<HttpResponse, TransportError>> sendUnpooled(HttpRequest request) {
    auto sent = send(std::move(request));
    co_return co_await std::move(sent);
  }
};

// Over libs/api's HTTP client in its pooled mode (one pool of connections per process); every
// transfer runs on `pool`, never on the caller's thread. The time-out of a request is
// libcurl's total time-out. Answers larger than 1 MiB keep their status without a body.
class CurlTransport final : public HTTPTransport {
 public:
  explicit CurlTransport(asio::thread_pool& pool);

  asio::awaitable<Result<HttpResponse, TransportError>> send(HttpRequest request) override;
  asio::awaitable<Result<HttpResponse, TransportError>> sendUnpooled(HttpRequest request) override;

 private:
  asio::awaitable<Result<HttpResponse, TransportError>> perform(HttpRequest request, bool unpooled);
  Result<api::http::Client, TransportError> client_for(std::chrono::milliseconds timeout);

  asio::thread_pool& pool_;
  std::mutex mutex_;
  std::map<std::chrono::milliseconds, api::http::Client> clients_;
};

}  // namespace qv::browser_core
