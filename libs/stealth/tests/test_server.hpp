#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv/stealth/session.hpp"
#include "qv/stealth_proto/ws.hpp"
#include "test_pki.hpp"

// A scripted Tessline server on loopback for the client's tests, and the helpers that drive
// coroutines on the test's own io_context.
namespace qv::stealth::testing {

using Bytes = std::vector<std::uint8_t>;

// Runs `context` on this thread until `done()` or 10 s of real time; false on the bound.
bool run_until(asio::io_context& context, const std::function<bool()>& done);

// Spawns `op` on `context` and runs it until it ends; empty when it did not end in time.
template <class T>
std::optional<T> run(asio::io_context& context, asio::awaitable<T> op);

// How the server answers the upgrade request.
enum class Answer {
  upgrade,      // the 101 of a Tessline server
  status_200,   // "HTTP/1.1 200 OK"
  subprotocol,  // a 101 that names a subprotocol
  long_head,    // 4096 bytes without an empty line
  no_tls,       // accepts TCP and never answers the TLS handshake
};

class TestServer {
 public:
  TestServer(asio::io_context& context, Answer answer);

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::size_t accepted() const { return accepted_; }
  // The upgrade request as received (empty before it, or when none came).
  const std::string& request() const { return request_; }
  // The TLS stream once the 101 went out.
  session::TlsStream* stream() const { return upgraded_ ? stream_.get() : nullptr; }

  // One server frame (unmasked unless `mask`).
  asio::awaitable<bool> send(std::uint8_t opcode, Bytes payload, bool mask = false);
  // Several frames in one write.
  asio::awaitable<bool> send_raw(Bytes bytes);
  // The client's next frame (masked); empty at the end of the stream or on a failure.
  asio::awaitable<std::optional<stealth_proto::ws::Frame>> next_frame();
  // Reads until the end of the stream; true when it came.
  asio::awaitable<bool> read_to_end();
  // Closes the TCP connection.
  void close();

 private:
  asio::awaitable<void> serve();

  asio::io_context& context_;
  Answer answer_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<session::TlsStream> stream_;
  bool upgraded_ = false;
  std::size_t accepted_ = 0;
  std::string request_;
  Bytes pending_;
};

// The engine's side: a UDP socket on 127.0.0.1.
class Engine {
 public:
  explicit Engine(asio::io_context& context);
  void send(const asio::ip::udp::endpoint& to, const Bytes& datagram);
  // Every datagram that has arrived, without waiting.
  std::vector<Bytes> take();
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  asio::ip::udp::socket socket_;
};

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> into) {
  auto value = co_await std::move(op);
  into->emplace(std::move(value));
}

template <class T>
std::optional<T> run(asio::io_context& context, asio::awaitable<T> op) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(context, store_into(std::move(op), result), asio::detached);
  run_until(context, [&] { return result->has_value(); });
  return std::move(*result);
}

}  // namespace qv::stealth::testing
