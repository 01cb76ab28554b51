#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/result.hpp"
#include "qv/stealth/error.hpp"
#include "qv/stealth/session.hpp"

// The Tessline client: WireGuard datagrams from a local UDP socket, carried as padded WebSocket
// messages over TLS to a Tessline server, and the server's datagrams back.
namespace qv::stealth::client {

// What a start needs; the core builds one per stealth step.
struct Config {
  std::string host;    // TLS server name, and the Host and Origin of the upgrade
  std::string path;    // the upgrade's request path
  std::string ticket;  // the admission ticket, sent as the cookie "sid"
  // One DER certificate that replaces the system's trust store.
  std::optional<std::vector<std::uint8_t>> ca;
  // Bounds TCP connect, TLS handshake, upgrade request and answer together.
  base::Clock::Duration timeout = std::chrono::seconds(15);
  asio::ip::tcp::endpoint server;
  // The session's padding draws; the system's random source when empty.
  session::RandomSource padding_random = {};
};

// Called with the TCP socket's descriptor once it is open and before it connects; a failure
// (its text) fails the start with `Connect`.
using Protector = std::function<Result<void, std::string>(int descriptor)>;

class Client;
struct Started;

// A running session. Owned by whoever started it; dropping it asks the session to close (one
// close frame, at most 2 s) without waiting for it. Move-only; not thread-safe, but
// is_running may be called from any thread.
class Client {
 public:
  // The connection to `config.server` with the upgrade done, then the local UDP socket on
  // 127.0.0.1 and the session task, spawned on the caller's executor; every time of the start
  // and the session runs on `clock`, which outlives the session. Dropping the start closes
  // everything it opened. Errors are returned, never logged.
  static asio::awaitable<Result<Started, Error>> start(Config config, base::Clock& clock);
  static asio::awaitable<Result<Started, Error>> start_with_protector(Config config,
                                                                      base::Clock& clock,
                                                                      Protector protect);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  // True until the session task has ended (its close phase counts as running).
  bool is_running() const;
  // The session's task, for what it ended with.
  const std::shared_ptr<const session::Task>& task() const { return task_; }

 private:
  Client(base::OneShotSender<void> stop, std::shared_ptr<const session::Task> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}

  std::optional<base::OneShotSender<void>> stop_;
  std::shared_ptr<const session::Task> task_;
};

struct Started {
  Client client;
  asio::ip::udp::endpoint local;  // 127.0.0.1 and the port the system chose
};

// The TLS client settings: only `ca` when given (a certificate it cannot take: `Certificates`),
// else the system's trust store; TLS 1.3 and 1.2; no client certificate; ALPN "http/1.1".
Result<std::shared_ptr<asio::ssl::context>, Error> tls_config(
    const std::optional<std::vector<std::uint8_t>>& ca);

// The wall clock in whole seconds since 1970; nothing before 1970.
std::optional<std::uint64_t> unix_now();

}  // namespace qv::stealth::client
