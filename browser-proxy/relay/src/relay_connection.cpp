/*
 * Dials the exit over TLS, runs one nghttp2 session on the connection's strand and opens CONNECT
 * streams on it. Public calls hop onto the strand through on() or asio::post; there connect_here
 * sets up the session and starts the reader, and open_here submits a request and waits for its
 * answer. The reader feeds socket bytes to nghttp2, whose callbacks change stream state and wake
 * waiters, and queued output leaves through kick and the writer. Errors after the setup end in
 * fail, which closes the socket and wakes the open streams.
 */
#include "qv/browser_relay/relay_connection.hpp"

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "relay_core.hpp"

namespace qv::browser_relay {
namespace detail {

using asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

// Setting the expiry cancels a wait already pending on the timer, so an event serves one waiter at
// a time. A notify that comes while nobody waits is not remembered: callers test their condition
// first, and test it again after waking, since expiry and notify return alike.
asio::awaitable<void> Event::wait(Deadline deadline) {
  timer_.expires_at(deadline);
  std::error_code ignored;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The stream shares ownership of the connection, which keeps weak references back, so there is no
// cycle. `connection` is declared before the events and is therefore set when they take its
// strand.
StreamCore::StreamCore(std::shared_ptr<ConnectionCore> owner)
    : connection(std::move(owner)),
      open_event(connection->strand),
      read_event(connection->strand),
      write_event(connection->strand) {}

// Call this after anything that may queue output in the session. While a writer runs it does
// nothing, because the writer asks the session again after each successful write and finds the new
// frames. `writing` is set before the spawn so that two writers cannot overlap.
void ConnectionCore::kick() {
  if (writing || write_failed || failed || !session) return;
  writing = true;
  asio::co_spawn(strand, writer(), asio::detached);
}

asio::awaitable<void> ConnectionCore::writer() {
  auto self = shared_from_this();
  std::string out;
  for (;;) {
    out.clear();
    // Gathers small frames into one write. The limit is tested before each chunk, so the last one
    // can carry a batch past 262144 bytes. nghttp2's pointer holds only until the next mem_send
    // call, hence the copy into `out`.
    while (out.size() < 256 * 1024) {
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session, &data);
      if (size < 0) {
        writing = false;
        fail(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(size)));
        co_return;
      }
      if (size == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    // mem_send can run on_close, which may fail the connection through close_when_idle, so
    // `failed` is tested before the socket is used.
    if (out.empty() || failed) break;
    std::error_code error;
    co_await asio::async_write(socket, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // The exit has gone, but what it sent before may still wait in the socket (the rest of
      // streams it has ended): the reader takes that and then fails the connection. Our FIN
      // makes an exit that is still there end it too.
      writing = false;
      write_failed = true;
      std::error_code ignored;
      socket.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
  writing = false;
  // nghttp2 wants neither direction once the session is over, for example after a GOAWAY with no
  // streams left. `protocol_error` is non-zero when our own session sent a GOAWAY with an error
  // code.
  if (!failed && !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
    fail(protocol_error != 0
             ? "The exit broke the HTTP/2 protocol (code " + std::to_string(protocol_error) + ")."
             : "The exit ended the connection.");
  }
}

asio::awaitable<void> ConnectionCore::reader() {
  auto self = shared_from_this();
  std::array<std::uint8_t, 16 * 1024> buffer{};
  while (!failed) {
    std::error_code error;
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (failed) break;
    if (error) {
      fail(error == asio::error::eof || error == asio::ssl::error::stream_truncated
               ? "The exit closed the connection."
               : "The connection to the exit was lost: " + error.message());
      break;
    }
    const ssize_t taken = nghttp2_session_mem_recv(session, buffer.data(), got);
    if (taken < 0) {
      fail(std::string("The exit broke the HTTP/2 protocol: ") +
           nghttp2_strerror(static_cast<int>(taken)));
      break;
    }
    kick();
  }
}

// The first reason stands. A stream keeps an error it already has, and its received bytes, which
// read_here hands out before it reports the error. The session is left for the destructor to
// delete, because this can run inside an nghttp2 callback.
void ConnectionCore::fail(const std::string& why) {
  if (failed) return;
  failed = true;
  std::error_code ignored;
  socket.lowest_layer().close(ignored);
  auto open = std::move(streams);
  streams.clear();
  for (auto& [id, weak] : open) {
    const auto stream = weak.lock();
    if (!stream) continue;
    stream->closed = true;
    if (stream->error.empty()) stream->error = why;
    stream->wake_all();
  }
}

// Runs when the owner goes and again after a stream closes, because either can come last. Open
// streams thus keep the connection going after its RelayConnection is destroyed.
void ConnectionCore::close_when_idle() {
  if (owner_gone && streams.empty()) fail("The relay connection was closed.");
}

void ConnectionCore::consume(StreamCore& stream, std::size_t count) {
  // on_close gives pending bytes back itself and zeroes `unconsumed`. If 10000 bytes were pending
  // then, a later read of 4096 gives min(4096, 0) = 0 here, and nothing is returned twice.
  count = std::min(count, stream.unconsumed);
  if (count == 0 || failed) return;
  stream.unconsumed -= count;
  nghttp2_session_consume(session, stream.id, count);
  kick();
}

namespace {

bool is_address(const std::string& host) {
  std::error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

RelayResult<asio::ssl::context> client_tls() {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  std::error_code error;
  tls.set_default_verify_paths(error);
  if (error) return unexpected(RelayError{"The trusted certificates cannot be read."});
  tls.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // ALPN's wire format: one length byte, here 2, then the name.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls.native_handle(), kAlpn, sizeof kAlpn);
  return tls;
}

// Closes the connection's socket at `deadline` unless cancelled first.
asio::awaitable<void> close_at(std::shared_ptr<ConnectionCore> core,
                               std::shared_ptr<asio::steady_timer> timer) {
  std::error_code error;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  std::error_code ignored;
  core->socket.lowest_layer().close(ignored);
}

// Resolving, connecting, the handshake and the ALPN check follow in that order, and the session is
// made once all have succeeded. When the timer closes the socket, a pending connect or handshake
// ends with an error. The guard cancels the timer on each way out of the coroutine.
asio::awaitable<RelayResult<std::shared_ptr<ConnectionCore>>> connect_here(
    std::shared_ptr<ConnectionCore> core, RelayTarget target, RelayWindows windows,
    std::chrono::milliseconds timeout) {
  auto timer = std::make_shared<asio::steady_timer>(core->strand, timeout);
  asio::co_spawn(core->strand, close_at(core, timer), asio::detached);
  struct Cancel {
    std::shared_ptr<asio::steady_timer> timer;
    ~Cancel() { timer->cancel(); }
  } cancel{timer};
  // A socket closed by close_at reports an ordinary error, so the clock picks the wording. With a
  // timeout of 10 s, a refusal after 1 s reads "cannot be reached"; an error after 10 s reads "did
  // not answer in time".
  const auto timed_out = [&] { return timer->expiry() <= std::chrono::steady_clock::now(); };

  std::error_code error;
  tcp::resolver resolver(core->strand);
  const auto endpoints = co_await resolver.async_resolve(
      target.host, std::to_string(target.port), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(RelayError{"The exit's address cannot be found."});
  co_await asio::async_connect(core->socket.lowest_layer(), endpoints,
                               asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return unexpected(RelayError{timed_out() ? "The exit did not answer in time."
                                                : "The exit cannot be reached."});
  }
  core->socket.lowest_layer().set_option(tcp::no_delay(true), error);
  SSL* ssl = core->socket.native_handle();
  // SNI carries host names, not address literals, so an address is left out. This and the verify
  // callback must be set before the handshake.
  if (!is_address(target.host)) SSL_set_tlsext_host_name(ssl, target.host.c_str());
  core->socket.set_verify_callback(asio::ssl::host_name_verification(target.host));
  co_await core->socket.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return unexpected(
        RelayError{timed_out() ? "The exit did not answer in time."
                               : "The secure connection to the exit failed: " + error.message()});
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocol_size = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_size);
  if (protocol_size != 2 || std::memcmp(protocol, "h2", 2) != 0) {
    co_return unexpected(RelayError{"The exit does not speak HTTP/2."});
  }
  core->session = make_client_session(*core, windows);
  if (!core->session) co_return unexpected(RelayError{"The HTTP/2 session cannot start."});
  core->authorization = std::move(target.proxy_authorization);
  asio::co_spawn(core->strand, core->reader(), asio::detached);
  core->kick();
  co_return core;
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Submits the CONNECT, then waits for the callbacks or fail to set `opened`, `error` or `closed`.
// The returned reference keeps the stream alive, as the connection's map holds weak ones.
asio::awaitable<RelayResult<std::shared_ptr<StreamCore>>> open_here(
    std::shared_ptr<ConnectionCore> core, std::string target, std::chrono::milliseconds timeout) {
  if (core->failed || core->goaway || core->owner_gone) {
    co_return unexpected(RelayError{"The relay connection takes no new streams."});
  }
  auto stream = std::make_shared<StreamCore>(core);
  nghttp2_nv fields[] = {field(":method", "CONNECT"), field(":authority", target),
                         field("proxy-authorization", core->authorization)};
  // Keeps the credential out of the HPACK dynamic table.
  fields[2].flags |= NGHTTP2_NV_FLAG_NO_INDEX;
  const nghttp2_data_provider provider = outgoing_provider(*stream);
  const std::int32_t id =
      nghttp2_submit_request(core->session, nullptr, fields, std::size(fields), &provider, nullptr);
  if (id < 0) co_return unexpected(RelayError{"The relay connection takes no new streams."});
  stream->id = id;
  core->streams[id] = stream;
  core->kick();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An interim answer notifies too, so the loop waits on, towards the same absolute deadline. A
  // 407 sets `error` while the stream may still be open, which ends the wait at once.
  while (!stream->opened && !stream->closed && stream->error.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    co_await stream->open_event.wait(deadline);
  }
  if (stream->opened && !stream->closed) co_return stream;
  if (stream->opened && stream->error.empty()) co_return stream;  // answered, then ended
  std::string why = stream->error;
  if (why.empty()) why = "The exit did not answer in time.";
  // A refused or unanswered stream can still be open in nghttp2, so it is reset. After on_close or
  // fail there is nothing left to reset.
  if (!stream->closed && !core->failed) {
    nghttp2_submit_rst_stream(core->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    core->kick();
  }
  co_return unexpected(RelayError{std::move(why)});
}

// Runs `op` on the strand and resumes the caller on its own executor. `op` is lazy, so its first
// access to shared state already happens on the strand.
template <class T>
asio::awaitable<T> on(const Strand& strand, asio::awaitable<T> op) {
  auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace
}  // namespace detail

std::string authority(const std::string& host, std::uint16_t port) {
  std::error_code error;
  const auto address = asio::ip::make_address(host, error);
  // "::1" with 443 gives "[::1]:443". A host already in brackets does not parse as an address and
  // keeps its form.
  if (!error && address.is_v6()) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

asio::awaitable<RelayResult<std::shared_ptr<RelayConnection>>> RelayConnection::connect(
    asio::any_io_executor executor, RelayTarget target, RelayWindows windows,
    std::chrono::milliseconds timeout) {
  auto tls = detail::client_tls();
  if (!tls) co_return unexpected(std::move(tls.error()));
  auto core =
      std::make_shared<detail::ConnectionCore>(asio::make_strand(executor), std::move(*tls));
  const auto strand = core->strand;
  auto connecting = detail::on(
      strand, detail::connect_here(std::move(core), std::move(target), windows, timeout));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return unexpected(std::move(connected.error()));
  co_return std::make_shared<RelayConnection>(std::move(*connected));
}

RelayConnection::RelayConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}

RelayConnection::~RelayConnection() {
  asio::post(core_->strand, [core = core_] {
    core->owner_gone = true;
    core->close_when_idle();
  });
}

asio::awaitable<RelayResult<std::unique_ptr<RelayStream>>> RelayConnection::open(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto opening =
      detail::on(core_->strand, detail::open_here(core_, authority(host, port), timeout));
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(std::move(opened.error()));
  co_return std::make_unique<RelayStream>(std::move(*opened));
}

bool RelayConnection::usable() const {
  // Read across threads as a hint; open() decides on the strand.
  return !core_->failed && !core_->goaway;
}

void RelayConnection::close() {
  asio::post(core_->strand, [core = core_] { core->fail("The relay connection was closed."); });
}

}  // namespace qv::browser_relay
