#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/api/error.hpp"
#include "qv/api/resolve_hook.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

// The HTTPS client under the service clients: libcurl over OpenSSL, redirects never
// followed (a bearer token never goes to another host), only http and https.
namespace qv::api::http {

enum class Method { Get, Post, Delete };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Header lines beyond User-Agent, as name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  // When not empty, sent as "Authorization: Bearer <token>"; every copy of it is wiped.
  base::SecureString bearer_token;
  // The body of a POST (an empty body is sent as such); a DELETE sends none.
  std::string body;
  // When false, an answer with a status of 200 to 299 ends at its head and its body is
  // never read; other answers are always read whole.
  bool read_success_body = true;
  // When true, an answer whose body passes the limit after its head has arrived keeps its
  // status, with the limit's failure as its body; when false the request fails with it.
  bool keep_status_of_oversized_body = false;
  // When set, the transfer connects to this abstract Unix socket (the name without its leading
  // zero byte) instead of the URL's host: no name is looked up and nothing is dialled, while
  // the Host header, SNI and certificate checks still name the URL's host; the connection is
  // never pooled. The seam for a transfer carried by a bridge (e.g. to a relay stream);
  // libcurl 7.88 cannot take an already connected descriptor (it connects it again).
  std::string abstract_unix_socket;
};

struct Response {
  std::uint16_t status = 0;
  // The whole body, or why it could not be read once the head had arrived. Empty when a
  // success body was not wanted.
  Result<std::string, ApiError> body;
  // From the request's first byte sent to the answer's last byte read, by libcurl's clock: the
  // request's round trip, without the connection's set-up or the client's own.
  std::chrono::microseconds round_trip{0};
};

// A request body made while it is sent: `next` gives the next piece (it may be empty), or
// none once the body has ended. The pieces together must be exactly `length` bytes; a body
// that ends early or runs past its length fails the request. `next` is called on the
// sending thread, only while the transfer needs more.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::optional<std::string>()> next;
};

// A request whose answer is handed over as it arrives.
struct StreamRequest {
  Method method = Method::Get;
  std::string url;
  // Header lines beyond User-Agent, as name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body of a POST; none sends an empty one. A GET or DELETE sends none.
  std::optional<BodySource> body;
};

// The head of a final answer: its status and header lines in the order received.
struct Head {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name`, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What a streamed answer is handed to. Returning false from either ends the transfer there;
// the request then succeeds with the status received.
struct StreamReceiver {
  std::function<bool(const Head&)> on_head;
  // Each piece of the body, as it arrives; never held by the client.
  std::function<bool(std::string_view)> on_chunk;
};

// What a client is built with.
struct Settings {
  std::string user_agent;
  // Time to set up the connection (name lookup, TCP, TLS); none means the library's own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time from sending until the whole answer is read; none means unlimited.
  std::optional<std::chrono::milliseconds> total_timeout;
  // When set, every host name of a request is resolved by this hook.
  std::shared_ptr<ResolveHook> resolver;
  // When set, every socket of a transfer carries this routing mark, so that the transfer
  // goes around the VPN tunnel; a socket that cannot be marked fails the transfer.
  std::optional<std::uint32_t> socket_mark;
  // The largest answer body read; a longer one ends the transfer, which fails with
  // `RequestFailed` "the answer's body is larger than 1 MiB" (whatever the status).
  std::size_t max_body_bytes = 1024 * 1024;
  // The same for the answer's head lines, all together: "the answer's head is larger than
  // 64 KiB".
  std::size_t max_head_bytes = 64 * 1024;
  // When true, `send` takes its connection from, and gives it back to, the one pool of the
  // process that every pooled client shares; when false every `send` connects afresh.
  bool pooled = false;
};

// An HTTP client: immutable settings; `send` connects afresh unless the client is pooled.
// Safe to use from several threads at once.
class Client {
 public:
  // Performs one request, blocking. Failures before the answer's head (building the
  // request, name lookup, connect, TLS, sending, the time-outs) are `RequestFailed` with
  // libcurl's text and its detail after ": ". When `stop` is requested the transfer ends
  // at once and the result is `RequestFailed` "cancelled".
  Result<Response, ApiError> send(const Request& request, std::stop_token stop = {}) const;
  // As `send`, over a connection that no earlier request used and that no later request
  // reuses, whether the client is pooled or not.
  Result<Response, ApiError> send_unpooled(const Request& request, std::stop_token stop = {}) const;

  // Performs one request, blocking, handing the answer's head and then its body, piece by
  // piece, to `receiver`; the body is never held whole and no body limit applies. The
  // result is the answer's status. Failures before the head, as for `send`; a failure while
  // the body arrives (the connection lost, a body cut short) fails the request too. Connects
  // afresh unless the client is pooled.
  Result<std::uint16_t, ApiError> stream(const StreamRequest& request,
                                         const StreamReceiver& receiver,
                                         std::stop_token stop = {}) const;

  const Settings& settings() const { return *settings_; }

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

  Result<Response, ApiError> perform(const Request& request, bool pooled,
                                     std::stop_token stop) const;

  std::shared_ptr<const Settings> settings_;
};

class ClientBuilder {
 public:
  ClientBuilder& user_agent(std::string value);
  ClientBuilder& connect_timeout(std::chrono::milliseconds value);
  ClientBuilder& timeout(std::chrono::milliseconds value);
  ClientBuilder& resolver(std::shared_ptr<ResolveHook> hook);
  ClientBuilder& socket_mark(std::uint32_t mark);
  // See Settings::pooled.
  ClientBuilder& pooled(bool value = true);
  // See Settings::max_body_bytes.
  ClientBuilder& max_body_bytes(std::size_t value);

  // Proves that libcurl can make a transfer with these settings; `RequestFailed` if not.
  Result<Client, ApiError> build() const;

 private:
  Settings settings_;
};

// A builder with the HTTP client's defaults: no user agent, no time-outs, no hook.
inline ClientBuilder client() {
  return ClientBuilder();
}
inline ClientBuilder client_builder() {
  return ClientBuilder();
}

// Gives `answer` back when its status is 200 to 299, otherwise `ApiError::Http` with the
// status and the message of the error body (see error_message in error_body.hpp).
Result<Response, ApiError> success(Response answer);

}  // namespace qv::api::http
