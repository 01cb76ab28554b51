/*
 * Runs a TLS server on a thread of its own that accepts WebSocket upgrades and passes the clients'
 * binary frames to a WireGuard server as datagrams. `listen` opens the socket and starts the
 * thread; `accept_loop` spawns a `serve` coroutine per connection, which does the handshake,
 * checks the request and sends the chosen answer. For some answers it then hands the stream and a
 * UDP socket to a session task. The coroutines share one thread, so locks and atomics are there
 * for the callers on other threads.
 */
#include "qv/local_service/stealth_server.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/stealth/session.hpp"
#include "qv/stealth_proto/upgrade.hpp"
#include "qv/stealth_proto/upgrade_server.hpp"
#include "qv/stealth_proto/ws.hpp"

namespace qv::local_service {
namespace {

namespace upgrade = stealth_proto::upgrade;
namespace ws = stealth_proto::ws;
using Bytes = std::vector<std::uint8_t>;
using stealth::session::TlsStream;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nServer: nginx\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The world's tests spawn programs while the server runs: its sockets must not live on in them.
void close_on_exec(int descriptor) {
  ::fcntl(descriptor, F_SETFD, ::fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// One frame as the server sends it: unmasked, unless `masked`.
Bytes frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  Bytes out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  std::optional<ws::MaskingKey> mask;
  // A masked frame from a server breaks the WebSocket protocol whatever its key, so a fixed key
  // will do.
  if (masked) mask = ws::MaskingKey{0x51, 0x56, 0x51, 0x56};
  (void)ws::encode(out, opcode, {bytes, payload.size()}, mask);
  return out;
}

std::string answer_text(StealthAnswer answer, std::string_view accept, std::uint64_t now) {
  switch (answer) {
    case StealthAnswer::status_200:
      return "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 0\r\n\r\n";
    case StealthAnswer::subprotocol: {
      std::string text = upgrade::server_response(accept, now);
      // The response ends with its last header's line break and an empty line. Two characters
      // before the end is the place between them, so the new header becomes the last one and the
      // empty line still closes the head.
      text.insert(text.size() - 2, "Sec-WebSocket-Protocol: chat\r\n");
      return text;
    }
    case StealthAnswer::long_head:
      // The filler alone has the length of the largest head and no line end follows, so the client
      // passes its limit without finding the head's end.
      return "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + std::string(upgrade::kMaxHead, 'a');
    // The answers that send a frame inside the session begin with the normal response too;
    // `before_session` sends their frame afterwards.
    default:
      return upgrade::server_response(accept, now);
  }
}

class Server final : public StealthServer {
 public:
  // The members are built in the order of their declaration: `policy_` and `wireguard_` read
  // `options_`, and `acceptor_` needs the context. A WireGuard address that does not parse throws
  // here, while `listen` returns a bad listening address as an error.
  explicit Server(Options options)
      : options_(std::move(options)),
        context_(std::make_unique<asio::io_context>()),
        tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
        acceptor_(std::make_unique<asio::ip::tcp::acceptor>(*context_)),
        policy_{options_.path, options_.keys, options_.node},
        wireguard_(asio::ip::make_address(options_.wireguard_address), options_.wireguard_port) {}

  // A thread that is still joinable when destroyed would end the whole program.
  ~Server() override { stop(); }

  Result<void, std::string> listen() {
    std::error_code error;
    tls_->use_certificate_chain(asio::buffer(options_.certificate_pem), error);
    if (!error)
      tls_->use_private_key(asio::buffer(options_.key_pem), asio::ssl::context::pem, error);
    if (error) return unexpected("the Tessline server's certificate: " + error.message());
    // Lets a client that drops the connection without a TLS close_notify count as an ordinary end
    // of stream instead of a protocol error.
    SSL_CTX_set_options(tls_->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options_.address, error),
                                           options_.port);
    if (error) return unexpected("not an address: " + options_.address);
    // Each step runs if no earlier one failed, so `error` keeps the first failure for the message
    // below.
    acceptor_->open(endpoint.protocol(), error);
    if (!error) close_on_exec(acceptor_->native_handle());
    // Must come before the bind: it allows a new server on a port where old connections still
    // linger in TIME_WAIT.
    if (!error) acceptor_->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      return unexpected("the Tessline server cannot listen on " + options_.address + " port " +
                        std::to_string(options_.port) + ": " + error.message());
    }
    // Read back because port 0 lets the system choose. It is stored before the thread starts and
    // not changed later, so `port` needs no lock.
    port_ = acceptor_->local_endpoint(error).port();
    // Spawned before `run`, which returns as soon as it has no work; the pending accept then keeps
    // the thread going.
    asio::co_spawn(*context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_->run(); });
    return {};
  }

  std::uint16_t port() const override { return port_; }
  void set_answer(StealthAnswer answer) override { answer_ = answer; }
  std::size_t accepted() const override { return accepted_; }
  std::size_t refused() const override { return refused_; }
  std::size_t closed_by_client() const override {
    std::lock_guard lock(mutex_);
    std::size_t closed = 0;
    // Ended sessions stay in the list, so this is a total since the start and not a current state.
    for (const auto& session : sessions_) {
      if (session.task->ending() == stealth::session::Ending::peer_closed) ++closed;
    }
    return closed;
  }
  std::size_t running() const override {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& session : sessions_) count += session.task->finished() ? 0 : 1;
    return count;
  }
  std::vector<Bytes> close_answers() const override {
    std::lock_guard lock(mutex_);
    return close_answers_;
  }
  std::vector<Bytes> pongs() const override {
    std::lock_guard lock(mutex_);
    return pongs_;
  }
  std::uint64_t flooded() const override { return flooded_; }

  void stop() override {
    // Calls from several threads wait for each other here. The later ones find the thread already
    // joined and return, as does a call after a failed `listen`. The server's own thread must not
    // call this, as it would join itself.
    std::lock_guard stopping(stop_mutex_);
    if (!thread_.joinable()) return;
    context_->stop();
    // After the join no coroutine runs any more, so the members below can be taken down without a
    // lock.
    thread_.join();
    // Destroying the context closes every socket without a close frame, as a killed process
    // would leave them.
    held_.clear();
    // The acceptor and the held streams use the context and must go before it. Coroutines that are
    // still suspended are destroyed with the context. The sessions and the recorded answers stay,
    // so they can still be read after the stop.
    acceptor_.reset();
    context_.reset();
  }

 private:
  // Keeps the sender beside its task, so that the channel whose other end the session got stays
  // open.
  struct Running {
    std::shared_ptr<const stealth::session::Task> task;
    base::OneShotSender<void> stop;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code error;
      asio::ip::tcp::socket socket(*context_);
      co_await acceptor_->async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
      // The acceptor was cancelled or closed. Other errors concern a single connection, and the
      // loop goes on to the next.
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      close_on_exec(socket.native_handle());
      // Counted before the TLS handshake, so stalled and refused connections are included.
      ++accepted_;
      asio::co_spawn(*context_, serve(std::move(socket)), asio::detached);
    }
  }

  // The head, one byte at a time, as long as it may still be an acceptable request.
  asio::awaitable<std::optional<std::string>> read_head(TlsStream& stream) {
    std::string head;
    while (!head.ends_with(kHeadEnd)) {
      // Checked before each byte, so a wrong beginning is refused without waiting for the rest.
      // Reading single bytes leaves whatever follows the empty line in the stream for the frame
      // reader or the session.
      if (!upgrade::may_be_request(head, options_.path)) co_return std::nullopt;
      char byte = 0;
      std::error_code error;
      co_await asio::async_read(stream, asio::buffer(&byte, 1),
                                asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::nullopt;
      head.push_back(byte);
    }
    // The loop ends on the last byte without having checked it.
    if (!upgrade::may_be_request(head, options_.path)) co_return std::nullopt;
    co_return head;
  }

  // Exactly one frame from the client (masked), so that nothing after it is read here.
  asio::awaitable<std::optional<ws::Frame>> read_frame(TlsStream& stream) {
    std::error_code error;
    // Every frame begins with two bytes: flags and opcode, then the mask bit and a 7-bit length.
    Bytes bytes(2);
    co_await asio::async_read(stream, asio::buffer(bytes),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    const std::size_t short_length = bytes[1] & 0x7f;
    // What is still to read: two bytes of extended length if the short one is 126, and four of
    // masking key if the mask bit is set. A second byte of 0x85 means masked with 5 payload bytes,
    // so 4 + 5 = 9 more. The value 127 announces a 64-bit length and is refused.
    std::size_t rest = (short_length == 126 ? 2 : 0) + ((bytes[1] & 0x80) != 0 ? 4 : 0);
    if (short_length == 127) co_return std::nullopt;
    if (short_length < 126) rest += short_length;
    bytes.resize(2 + rest);
    co_await asio::async_read(stream, asio::buffer(bytes.data() + 2, rest),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    if (short_length == 126) {
      // The extended length is big-endian: 0x01 0x2c is 300. With the mask, 8 bytes have been read
      // by now and the frame ends at 308.
      const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
      const std::size_t head = bytes.size();
      bytes.resize(head + length);
      co_await asio::async_read(stream, asio::buffer(bytes.data() + head, length),
                                asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::nullopt;
    }
    auto decoded = ws::decode(bytes, true);
    if (!decoded || !*decoded) co_return std::nullopt;
    co_return std::move(**decoded);
  }

  // The frames of the client until one with `opcode`, whose payload is returned; datagrams
  // before it go to the WireGuard server.
  asio::awaitable<std::optional<Bytes>> read_until(TlsStream& stream, std::uint8_t opcode,
                                                   asio::ip::udp::socket& udp) {
    for (;;) {
      auto got = co_await read_frame(stream);
      if (!got) co_return std::nullopt;
      // Tested before the datagram case. Frames that are neither of the wanted kind nor binary are
      // dropped.
      if (got->opcode == opcode) co_return std::move(got->payload);
      if (got->opcode == ws::kBinary) {
        std::error_code ignored;
        // A failed send counts as a lost datagram, which UDP allows at any time.
        udp.send_to(asio::buffer(got->payload), wireguard_, 0, ignored);
      }
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::error_code error;
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    // On the heap, so that the stream can be handed to `held_` or to a session without being moved
    // itself.
    auto stream = std::make_unique<TlsStream>(std::move(socket), *tls_);
    // Read once: a `set_answer` during this connection does not change its course.
    const StealthAnswer answer = answer_;
    // The frames sent inside a session are for the next connection only.
    if (runs_session(answer) && answer != StealthAnswer::accept) {
      StealthAnswer expected = answer;
      // Resets the answer if it is still the one read above. If a caller has set `status_200` in
      // between, the exchange fails and that choice stands. Answers that run no session are not
      // reset and apply until changed.
      answer_.compare_exchange_strong(expected, StealthAnswer::accept);
    }
    if (answer == StealthAnswer::stall_tls) {
      held_.push_back(std::move(stream));  // never answered; closed when the server ends
      co_return;
    }
    co_await stream->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto head = co_await read_head(*stream);
    // Taken once, so that the check and the response work with the same second.
    const std::uint64_t now = unix_now();
    const auto request = head ? upgrade::check_request(*head, policy_, now) : std::nullopt;
    if (!request) {
      // A client that leaves before its head is complete counts as refused too; one that fails the
      // TLS handshake does not. Every refusal gets the same reply, whatever its cause.
      ++refused_;
      co_await asio::async_write(*stream, asio::buffer(kForbidden),
                                 asio::redirect_error(asio::use_awaitable, error));
      co_return;
    }
    const std::string text = answer_text(answer, request->accept, now);
    co_await asio::async_write(*stream, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, error));
    // For answers without a session, leaving here destroys the stream and closes the connection.
    if (error || !runs_session(answer)) co_return;

    // A socket per connection gives each client its own source port at the WireGuard server, so
    // the replies find their way back to the right session. Port 0 in the bind lets the system
    // pick it.
    asio::ip::udp::socket udp(*context_);
    udp.open(wireguard_.protocol(), error);
    if (!error) close_on_exec(udp.native_handle());
    if (!error) udp.bind({wireguard_.protocol(), 0}, error);
    if (error) co_return;
    if (answer != StealthAnswer::accept) {
      const bool go_on = co_await before_session(*stream, answer, udp);
      if (!go_on) co_return;
    }
    auto [stop, stopped] = base::make_one_shot<void>();
    auto task = stealth::session::spawn(
        context_->get_executor(), stealth::session::Connection{tls_, std::move(stream)},
        std::move(udp), std::move(stopped), clock_,
        stealth::session::Options{stealth::session::Role::server, wireguard_});
    // Taken after the last `co_await`: a lock held across a suspension would block the callers and
    // could stop this thread.
    std::lock_guard lock(mutex_);
    sessions_.push_back(Running{std::move(task), std::move(stop)});
  }

  // Tells which answers go on to frames after the 101. `close_frame` and `ping_flood` are among
  // them, although `before_session` ends their connections without a session.
  static bool runs_session(StealthAnswer answer) {
    return answer == StealthAnswer::accept || answer == StealthAnswer::mask_frame ||
           answer == StealthAnswer::close_frame || answer == StealthAnswer::ping ||
           answer == StealthAnswer::ping_flood;
  }

  // Empty pings, 64 KiB of them per write, until a write fails.
  asio::awaitable<void> flood_pings(TlsStream& stream) {
    Bytes pings;
    // An empty unmasked ping takes 2 bytes, so one write carries 32,768 of them.
    while (pings.size() < 64 * 1024) {
      const Bytes one = frame(ws::kPing, {}, false);
      pings.insert(pings.end(), one.begin(), one.end());
    }
    for (;;) {
      std::error_code error;
      co_await asio::async_write(stream, asio::buffer(pings),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      // Counts bytes of completed writes. While the client does not read, the write stays pending
      // and the count stands still.
      flooded_ += pings.size();
    }
  }

  // The hook's frame after the 101; whether the session runs after it.
  asio::awaitable<bool> before_session(TlsStream& stream, StealthAnswer answer,
                                       asio::ip::udp::socket& udp) {
    if (answer == StealthAnswer::ping_flood) {
      co_await flood_pings(stream);
      co_return false;
    }
    // Close code 1000, a normal closure, in network byte order: 0x03e8.
    const std::uint8_t kNormalClosure[] = {0x03, 0xe8};
    const Bytes sent =
        answer == StealthAnswer::mask_frame ? frame(ws::kBinary, "masked", true)
        : answer == StealthAnswer::close_frame
            ? frame(ws::kClose, {reinterpret_cast<const char*>(kNormalClosure), 2}, false)
            : frame(ws::kPing, kStealthPingPayload, false);
    std::error_code error;
    co_await asio::async_write(stream, asio::buffer(sent),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return false;
    // No reply is awaited after the masked frame; the session that follows sees how the client
    // reacts to it.
    if (answer == StealthAnswer::mask_frame) co_return true;
    const std::uint8_t expected = answer == StealthAnswer::close_frame ? ws::kClose : ws::kPong;
    // The client may send datagrams before its reply, and these are forwarded meanwhile. Answers
    // from the WireGuard server wait in the UDP socket until the session takes it over.
    auto answered = co_await read_until(stream, expected, udp);
    if (!answered) co_return false;
    std::lock_guard lock(mutex_);
    (answer == StealthAnswer::close_frame ? close_answers_ : pongs_).push_back(*answered);
    // After a ping the connection goes on as a session; after the exchange of close frames it is
    // over.
    co_return answer == StealthAnswer::ping;
  }

  const Options options_;
  base::SteadyClock clock_;
  // Held by pointer so that `stop` can destroy it while the counters live on. It stands before
  // `acceptor_` so that, after a failed `listen`, the reverse order of destruction still removes
  // the acceptor first.
  std::unique_ptr<asio::io_context> context_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  const upgrade::RequestPolicy policy_;
  const asio::ip::udp::endpoint wireguard_;
  std::atomic<StealthAnswer> answer_ = StealthAnswer::accept;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  std::atomic<std::size_t> refused_ = 0;
  std::atomic<std::uint64_t> flooded_ = 0;
  // Guards `sessions_`, `close_answers_` and `pongs_`, which the server's thread fills and callers
  // read.
  mutable std::mutex mutex_;
  std::vector<Running> sessions_;
  std::vector<Bytes> close_answers_;
  std::vector<Bytes> pongs_;
  std::vector<std::unique_ptr<TlsStream>> held_;  // only on the server's thread
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<StealthServer>, std::string> StealthServer::start(Options options) {
  // If `listen` fails, the server is destroyed here before its thread has been started.
  auto server = std::make_unique<Server>(std::move(options));
  if (auto listening = server->listen(); !listening)
    return unexpected(std::move(listening.error()));
  return server;
}

}  // namespace qv::local_service
