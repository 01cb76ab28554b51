/*
 * Runs a small asio web server whose coroutines all execute on the one thread that runs the
 * io_context, so they need no locks among themselves. listen() loads the certificate and binds in
 * the caller's thread, then queues the accept loop and starts that thread. Each accepted socket
 * gets its own coroutine, TLS or plain, and both kinds end in the same templated answer(), which
 * reads one request head, picks a body by its target and writes it.
 */
#include "origin_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

namespace qv::local_service {

// "/large?bytes=100" gives 100, and a value above 17179869184 is cut to that. Digits that are
// missing or overflow 64 bits leave `bytes` at 0, so such a target still counts as large and gets
// an empty body.
std::optional<std::uint64_t> large_body_size(const std::string& target) {
  constexpr std::string_view kLarge = "/large?bytes=";
  if (!target.starts_with(kLarge)) return std::nullopt;
  std::uint64_t bytes = 0;
  const char* first = target.data() + kLarge.size();
  std::from_chars(first, target.data() + target.size(), bytes);
  return std::min<std::uint64_t>(bytes, kMaxLargeBody);
}

// answer() derives the Content-Type from the same `fixture_node` test, so the two must change
// together.
std::string origin_answer(const OriginOptions& options, const std::string& peer) {
  if (options.fixture_node) {
    return nlohmann::json{{"node", *options.fixture_node}, {"fixture", true}, {"ip", peer}}.dump();
  }
  return "ip=" + peer + "\n";
}

namespace {

using asio::ip::tcp;

class Server final : public OriginServer {
 public:
  explicit Server(OriginOptions options)
      : options_(std::move(options)), tls_(asio::ssl::context::tls_server), acceptor_(context_) {}
  // stop() makes run() return even while coroutines are suspended, and the join keeps the thread
  // from touching members that are being destroyed. A server whose listen() failed has no thread,
  // hence the check.
  ~Server() override {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void, std::string> listen(const std::string& certificate_pem, const std::string& key_pem) {
    std::error_code error;
    if (options_.tls) {
      tls_.use_certificate_chain(asio::buffer(certificate_pem), error);
      if (!error) tls_.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, error);
      if (error) return unexpected("the origin's certificate: " + error.message());
    }
    // Each step runs only while `error` is still clear, so the first failure is the one reported
    // below.
    const tcp::endpoint endpoint(asio::ip::make_address(options_.address, error), options_.port);
    if (!error) acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
      return unexpected("the origin " + options_.name + " cannot listen: " + error.message());
    // The accept loop is queued before the thread starts, because run() returns at once when it
    // has no work.
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
    return {};
  }
  // Asks the socket rather than the options, so a configured port of 0 yields the one the system
  // picked.
  std::uint16_t port() const override { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      std::error_code error;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      if (options_.tls) {
        // Spawned and not awaited, so a slow client does not hold up the next accept.
        asio::co_spawn(context_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(context_, answer(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    // The stream lives in this coroutine's frame, which outlasts the answer() that borrows it by
    // reference.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    std::error_code error;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    co_await answer(stream);
    // Sends the TLS closing alert, by which the client can tell a finished answer from a cut
    // connection.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, error));
  }

  asio::awaitable<void> answer(tcp::socket socket) {
    // The explicit template argument picks the overload below that takes a reference; a plain call
    // could match this function again.
    co_await answer<tcp::socket>(socket);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  asio::awaitable<void> answer(Stream& stream) {
    std::string head;
    std::error_code error;
    // A head that reaches 64 KiB without a blank line sets `error`, and the connection closes
    // without a reply.
    co_await asio::async_read_until(stream, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) co_return;
    // In "GET /large?bytes=100 HTTP/1.1" the spaces are at 3 and 20, so the target is the 16
    // characters from 4. The method itself is not looked at.
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    if (const auto large = large_body_size(target)) {
      co_await send_large(stream, *large);
      co_return;
    }
    const std::string peer = stream_peer(stream).address().to_string();
    const std::string body = origin_answer(options_, peer);
    // "/alt-svc" also tells the client that the origin speaks HTTP/3 (QUIC) on its port.
    const std::string alt_svc =
        target == "/alt-svc" ? "Alt-Svc: h3=\":" + std::to_string(port()) + "\"; ma=3600\r\n" : "";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: " +
        std::string(options_.fixture_node ? "application/json" : "text/plain") +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + alt_svc +
        "Connection: close\r\n\r\n";
    // Head and body go out as one gathered write; both strings stay alive in the coroutine frame
    // until it completes.
    co_await asio::async_write(stream, std::array{asio::buffer(reply), asio::buffer(body)},
                               asio::redirect_error(asio::use_awaitable, error));
  }

  // A body of `size` bytes from one fixed buffer, as fast as the client takes it.
  template <class Stream>
  static asio::awaitable<void> send_large(Stream& stream, std::uint64_t size) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    std::error_code error;
    co_await asio::async_write(stream, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, error));
    // Shared by all connections, which is fine because it is only read.
    static const std::string chunk(64 * 1024, 'o');
    while (size > 0 && !error) {
      // A size of 100000 goes out as 65536 and then 34464 bytes. `count` never exceeds `size`, so
      // the subtraction below cannot wrap.
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
      co_await asio::async_write(stream, asio::buffer(chunk.data(), count),
                                 asio::redirect_error(asio::use_awaitable, error));
      size -= count;
    }
  }

  // If the client is already gone, this gives a default endpoint instead of throwing.
  static tcp::endpoint stream_peer(tcp::socket& socket) {
    std::error_code ignored;
    return socket.remote_endpoint(ignored);
  }
  static tcp::endpoint stream_peer(asio::ssl::stream<tcp::socket>& stream) {
    return stream_peer(stream.next_layer());
  }

  const OriginOptions options_;
  asio::io_context context_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<OriginServer>, std::string> OriginServer::start(OriginOptions options,
                                                                       std::string certificate_pem,
                                                                       std::string key_pem) {
  auto server = std::make_unique<Server>(std::move(options));
  if (auto listening = server->listen(certificate_pem, key_pem); !listening) {
    return unexpected(std::move(listening.error()));
  }
  return std::unique_ptr<OriginServer>(std::move(server));
}

}  // namespace qv::local_service
