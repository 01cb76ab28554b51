/*
 * Runs a proxy exit that speaks HTTP/2 over TLS, answers plain requests through BrowserApi,
 * tunnels CONNECT streams to TCP targets and commits the faults an ExitScript asks for. One thread
 * runs the io_context: accept_loop() makes a Connection, serve() feeds its bytes to an nghttp2
 * session, and the callbacks fill in Streams and answer them or start a Tunnel. Output is queued
 * first, and kick() starts a write_loop() when none is running. Connections, streams and tunnels
 * belong to that thread, so calls from other threads go through mutex_, atomics or a posted
 * handler.
 */
#include "exit_server.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <charconv>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace qv::local_service {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

void close_on_exec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

// Picks "h2" from the client's ALPN list; a client that does not offer it is refused.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
              unsigned int in_size, void*) {
  // The list is a run of length-prefixed names. For 08 "http/1.1" 02 "h2" the first entry is
  // stepped over by 1 + 8 bytes and the second matches at offset 9. An entry that claims to run
  // past the end stops the search, so nothing is read beyond in_size.
  for (unsigned int at = 0; at < in_size;) {
    const unsigned int size = in[at];
    if (at + 1 + size > in_size) break;
    if (size == 2 && std::memcmp(in + at + 1, "h2", 2) == 0) {
      *out = in + at + 1;
      *out_size = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + size;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Agrees on no protocol: the handshake completes without ALPN, so without "h2". (A server
// choosing a protocol the client did not offer fails the handshake in OpenSSL instead.)
int select_none(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
                void*) {
  return SSL_TLSEXT_ERR_NOACK;
}

// An HTTP/2 frame header: 24-bit length, type, flags, stream id.
std::string frame_header(std::size_t length, std::uint8_t type, std::uint8_t flags,
                         std::int32_t stream_id) {
  // Big-endian, each cast keeping the low 8 bits: a length of 16384 (0x4000) becomes 00 40 00.
  // Lengths must stay below 2^24.
  return {static_cast<char>(length >> 16),    static_cast<char>(length >> 8),
          static_cast<char>(length),          static_cast<char>(type),
          static_cast<char>(flags),           static_cast<char>(stream_id >> 24),
          static_cast<char>(stream_id >> 16), static_cast<char>(stream_id >> 8),
          static_cast<char>(stream_id)};
}

// A PUSH_PROMISE on `stream_id` promising stream 2 with GET https://a/ (HPACK: indexed
// :method GET, :scheme https, :path /, and :authority "a" as a literal).
std::string push_promise_frame(std::int32_t stream_id) {
  // The first four bytes are the promised stream id, the other six the header block. The length is
  // spelled out because the text starts with zero bytes, and the literal is split so that "a" is
  // not read as another digit of the \x01 escape.
  constexpr std::string_view kBlock(
      "\x00\x00\x00\x02\x82\x87\x84\x41\x01"
      "a",
      10);
  // Appended in place: g++ 12 sees a false out-of-bounds copy in a concatenated temporary.
  std::string frame = frame_header(kBlock.size(), 0x5, 0x4, stream_id);
  frame.append(kBlock);
  return frame;
}

// DATA frames of 16 KiB on `stream_id` totalling `bytes`, whatever the peer's window.
std::string data_frames(std::int32_t stream_id, std::size_t bytes) {
  constexpr std::size_t kFrame = 16 * 1024;
  std::string out;
  // Rounds up to whole frames: 131071 bytes become 8 frames, or 131072 bytes. 16 KiB is the
  // largest payload an HTTP/2 peer has to accept without having announced more.
  for (std::size_t sent = 0; sent < bytes; sent += kFrame) {
    out += frame_header(kFrame, 0x0, 0x0, stream_id);
    out.append(kFrame, 'd');
  }
  return out;
}

class Server;

// A CONNECT stream's link to its target.
struct Tunnel {
  explicit Tunnel(asio::io_context& context, std::int32_t id)
      : upstream(context), room(context), id(id) {}

  tcp::socket upstream;
  asio::steady_timer room;  // wakes the target's reader when the client took bytes
  const std::int32_t id;
  std::string to_client;  // from `client_at`
  std::size_t client_at = 0;
  // Total bytes read from the target; it never goes down, so the script's byte thresholds can be
  // compared with it.
  std::size_t from_target = 0;
  bool target_ended = false;
  std::string to_target;
  // Held while a to_target() coroutine runs, so that two writes do not overlap on upstream and mix
  // their bytes.
  bool writing_target = false;
  bool client_ended = false;
  bool closed = false;

  std::size_t waiting() const { return to_client.size() - client_at; }
  // Closing the socket ends a pending connect, read or write with an error, and cancelling the
  // timer wakes from_target(). The coroutines hold their own shared_ptr, so the tunnel is still
  // there when they resume and see `closed`.
  void close() {
    closed = true;
    std::error_code ignored;
    upstream.close(ignored);
    room.cancel();
  }
};

// One request stream of a connection.
struct Stream {
  std::map<std::string, std::string> headers;
  std::string body;
  // Kept here because nghttp2 pulls the body through read_answer() later, in pieces, after
  // on_frame() has returned.
  std::string answer;
  std::size_t sent = 0;
  std::shared_ptr<Tunnel> tunnel;
};

// One HTTP/2 connection; lives on the server's thread only.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, asio::ssl::context& tls, Server& owner, std::uint64_t number)
      : stream(std::move(socket), tls), server(owner), number(number) {}
  ~Connection() {
    if (session) nghttp2_session_del(session);
  }

  TlsStream stream;
  Server& server;
  const std::uint64_t number;
  nghttp2_session* session = nullptr;
  // Map nodes keep their address while others come and go, which read_answer() needs for the
  // Stream pointer it is given.
  std::map<std::int32_t, Stream> streams;
  int served = 0;
  bool writing = false;
  bool done = false;
  // Kept per connection, so that several tunnels passing the threshold send one GOAWAY.
  bool sent_goaway = false;
  // Frames written raw after the session's output, for faults nghttp2 will not commit.
  std::string raw_out;
};

class Server final : public ExitServer {
 public:
  Server(BrowserExitOptions options, BrowserApi& api)
      : options_(std::move(options)),
        api_(api),
        tls_(asio::ssl::context::tls_server),
        tls11_(asio::ssl::context::tls_server),
        no_h2_(asio::ssl::context::tls_server),
        context_(std::make_unique<asio::io_context>()) {}

  ~Server() override { stop(); }

  Result<void, std::string> listen(const std::string& certificate_pem, const std::string& key_pem) {
    std::error_code error;
    for (auto* tls : {&tls_, &tls11_, &no_h2_}) {
      tls->use_certificate_chain(asio::buffer(certificate_pem), error);
      if (!error) tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, error);
      if (error) return unexpected("the exit's certificate: " + error.message());
      // A peer that drops TCP without a TLS close_notify then reads as an ordinary end of stream.
      SSL_CTX_set_options(tls->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), select_h2, nullptr);
    // TLS 1.1 needs OpenSSL's security level 0.
    SSL_CTX_set_security_level(tls11_.native_handle(), 0);
    SSL_CTX_set_min_proto_version(tls11_.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(tls11_.native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_alpn_select_cb(tls11_.native_handle(), select_h2, nullptr);
    SSL_CTX_set_min_proto_version(no_h2_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(no_h2_.native_handle(), select_none, nullptr);
    address_ = asio::ip::make_address(options_.address, error);
    if (error) return unexpected("not an address: " + options_.address);
    // Modes that ask for the same fixed port share one acceptor, while each request for port 0
    // gets a free port of its own. Four modes wanting 0, 0, 8443 and 8443 therefore open three
    // acceptors.
    for (const auto& [mode, wanted] : options_.modes) {
      std::uint16_t port = wanted;
      if (wanted != 0 && ports_by_request_.contains(wanted)) {
        port = ports_by_request_[wanted];
      } else {
        auto opened = open_acceptor(wanted);
        if (!opened) return unexpected(std::move(opened.error()));
        port = *opened;
        if (wanted != 0) ports_by_request_[wanted] = port;
      }
      mode_ports_[mode] = port;
    }
    // Keeps run() going while the exit is down, with nothing to wait for.
    thread_ = std::thread([this, work = asio::make_work_guard(*context_)] { context_->run(); });
    return {};
  }

  ExitEndpoints endpoints() const override { return {options_.host_name, mode_ports_}; }
  // 0 means the mode has no port. mode_ports_ is filled in before start() returns and then stays
  // as it is, so it is read without the lock.
  std::uint16_t port(std::int64_t mode) const override {
    const auto found = mode_ports_.find(mode);
    return found == mode_ports_.end() ? 0 : found->second;
  }
  std::uint64_t connections() const override { return connections_; }
  std::uint64_t window_stalls() const override { return window_stalls_; }
  std::string unleased_credential(std::int64_t mode) override {
    auto issued = api_.issue_unleased(options_.id, mode);
    return issued ? std::move(*issued) : std::string();
  }

  // Sends whatever the connection's session has queued, unless a writer runs already.
  void kick(Connection& connection);
  // A CONNECT request has arrived on `id`.
  void start_tunnel(Connection& connection, std::int32_t id, Stream& stream);
  // Writes what the client sent to the tunnel's target.
  void pump_to_target(Connection& connection, const std::shared_ptr<Tunnel>& tunnel);
  std::vector<ExitCall> calls() const override {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Replaces the whole script, remaining counts included. Accepted connections keep the TLS
  // context they were given, but their later requests and tunnels follow the new script.
  void script(ExitScript script) override {
    std::lock_guard lock(mutex_);
    script_ = script;
  }

  // The work is posted so that acceptors_ and live_ are touched on the server's thread, and the
  // caller waits until it is done, which also keeps the captured references valid. Calling this on
  // the server's own thread would wait for itself for ever.
  void set_down(bool down) override {
    std::promise<void> done;
    asio::post(*context_, [&] {
      if (down) {
        for (auto& acceptor : acceptors_) acceptor->close();
        acceptors_.clear();
        for (auto& weak : live_) {
          if (auto connection = weak.lock()) {
            std::error_code ignored;
            connection->stream.lowest_layer().close(ignored);
          }
        }
        live_.clear();
      } else if (acceptors_.empty()) {
        // Uses the ports first bound, so the endpoints stay the same across a down and up; the set
        // keeps a port shared by several modes from being opened twice.
        std::set<std::uint16_t> ports;
        for (const auto& [mode, port] : mode_ports_) ports.insert(port);
        for (auto port : ports) (void)open_acceptor(port);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  void stop() {
    if (!thread_.joinable()) return;
    context_->stop();
    thread_.join();
    // The thread has to be gone before anything is torn down. Resetting the context then destroys
    // the suspended coroutines, and with them the connections and tunnels they hold, while the
    // rest of the server they refer to still exists.
    acceptors_.clear();
    context_.reset();
  }

  // The answer to one complete request of `connection`.
  BrowserAnswer answer(Connection& connection, Stream& stream) {
    BrowserCall call{stream.headers[":method"], stream.headers[":path"], stream.headers,
                     stream.body, stream.headers[":authority"]};
    BrowserAnswer answer;
    bool scripted = false;
    {
      std::lock_guard lock(mutex_);
      // A reused connection is one that has already answered a request. With misdirected_on_reused
      // at 1, its first request passes, and the second gets 421 and takes the count to 0. This
      // fault is tried before status_count, and only one of them is spent per request.
      if (script_.misdirected_on_reused > 0 && connection.served > 0) {
        --script_.misdirected_on_reused;
        answer = {421, R"({"error":"Misdirected request."})", "application/json"};
        scripted = true;
      } else if (script_.status_count > 0) {
        --script_.status_count;
        answer = {script_.status, R"({"error":"Scripted failure."})", "application/json"};
        scripted = true;
      }
    }
    // Called outside the lock, so that calls() and script() do not wait for the API.
    if (!scripted) answer = api_.lease(options_.id, call);
    ++connection.served;
    std::lock_guard lock(mutex_);
    calls_.push_back({call.path, stream.headers, connection.number, answer.status});
    return answer;
  }

 private:
  Result<std::uint16_t, std::string> open_acceptor(std::uint16_t port) {
    auto acceptor = std::make_shared<tcp::acceptor>(*context_);
    const tcp::endpoint endpoint(address_, port);
    std::error_code error;
    acceptor->open(endpoint.protocol(), error);
    if (!error) close_on_exec(acceptor->native_handle());
    // Lets set_down(false) bind the same port again while old connections linger in TIME_WAIT.
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      return unexpected("the exit " + options_.id + " cannot listen on " + options_.address +
                        " port " + std::to_string(port) + ": " + error.message());
    }
    const std::uint16_t bound = acceptor->local_endpoint(error).port();
    asio::co_spawn(*context_, accept_loop(acceptor), asio::detached);
    acceptors_.push_back(std::move(acceptor));
    return bound;
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      std::error_code error;
      tcp::socket socket =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
      // A closed acceptor ends the wait with an error, which is how set_down(true) stops this
      // loop.
      if (error) co_return;
      close_on_exec(socket.native_handle());
      socket.set_option(tcp::no_delay(true), error);
      const std::uint64_t number = ++connections_;
      const ExitScript script = current_script();
      // Chosen before the handshake, so a script has to be set before the client connects;
      // tls11_only wins when both flags are set.
      auto& tls = script.tls11_only ? tls11_ : script.alpn_without_h2 ? no_h2_ : tls_;
      auto connection = std::make_shared<Connection>(std::move(socket), tls, *this, number);
      // A weak reference, so this list does not keep a finished connection alive.
      live_.push_back(connection);
      asio::co_spawn(*context_, serve(connection), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<void> write_loop(std::shared_ptr<Connection> connection);
  asio::awaitable<void> dial(std::shared_ptr<Connection> connection, std::shared_ptr<Tunnel> tunnel,
                             std::string authority);
  asio::awaitable<void> from_target(std::shared_ptr<Connection> connection,
                                    std::shared_ptr<Tunnel> tunnel);
  asio::awaitable<void> to_target(std::shared_ptr<Connection> connection,
                                  std::shared_ptr<Tunnel> tunnel);
  ExitScript current_script() const {
    std::lock_guard lock(mutex_);
    return script_;
  }

  const BrowserExitOptions options_;
  // Borrowed: it has to outlive the server.
  BrowserApi& api_;
  asio::ssl::context tls_;
  asio::ssl::context tls11_;
  asio::ssl::context no_h2_;
  std::unique_ptr<asio::io_context> context_;
  asio::ip::address address_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::weak_ptr<Connection>> live_;
  std::map<std::uint16_t, std::uint16_t> ports_by_request_;
  std::map<std::int64_t, std::uint16_t> mode_ports_;
  std::atomic<std::uint64_t> connections_ = 0;
  std::atomic<std::uint64_t> window_stalls_ = 0;
  // Guards script_ and calls_.
  mutable std::mutex mutex_;
  ExitScript script_;
  std::vector<ExitCall> calls_;
  std::thread thread_;
};

// nghttp2 callbacks; `user` is the Connection.
Connection& of(void* user) {
  return *static_cast<Connection*>(user);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Trailers also arrive as HEADERS; the category check keeps them from replacing a stream already
  // under way. on_header() drops the fields of streams not entered here.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    of(user).streams[frame->hd.stream_id] = Stream{};
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
              std::uint8_t, void* user) {
  auto found = of(user).streams.find(frame->hd.stream_id);
  if (found == of(user).streams.end()) return 0;
  // A repeated header name keeps its last value.
  found->second.headers[std::string(reinterpret_cast<const char*>(name), name_size)] =
      std::string(reinterpret_cast<const char*>(value), value_size);
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                  const std::uint8_t* data, std::size_t size, void* user) {
  auto found = of(user).streams.find(stream_id);
  if (found != of(user).streams.end() && found->second.tunnel) {
    // Given back to the client's window once written to the target.
    found->second.tunnel->to_target.append(reinterpret_cast<const char*>(data), size);
    of(user).server.pump_to_target(of(user), found->second.tunnel);
    return 0;
  }
  // Automatic window updates are off, so bytes count against the client's window until consumed. A
  // plain body is consumed at once, even the chunks left out because they would take it past 64
  // KiB.
  nghttp2_session_consume(session, stream_id, size);
  if (found != of(user).streams.end() && found->second.body.size() + size <= 64 * 1024) {
    found->second.body.append(reinterpret_cast<const char*>(data), size);
  }
  return 0;
}

ssize_t read_tunnel(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                    std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& tunnel = *static_cast<Tunnel*>(source->ptr);
  if (tunnel.waiting() == 0) {
    // DEFERRED parks the stream's DATA until nghttp2_session_resume_data(); without that call,
    // later bytes would not be sent.
    if (!tunnel.target_ended) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t count = std::min(length, tunnel.waiting());
  std::memcpy(buffer, tunnel.to_client.data() + tunnel.client_at, count);
  tunnel.client_at += count;
  // The sent prefix goes once it is half the buffer or more, so a slow client never grows it.
  if (tunnel.client_at * 2 >= tunnel.to_client.size()) {
    // With 100 bytes held, a client_at of 40 leaves the buffer alone (80 < 100), and 60 erases the
    // prefix, moving the last 40 bytes to the front.
    tunnel.to_client.erase(0, tunnel.client_at);
    tunnel.client_at = 0;
  }
  tunnel.room.cancel();
  return static_cast<ssize_t>(count);
}

// The answer's headers: the status, and with `huge` one more header of 70 KiB.
int respond(nghttp2_session* session, std::int32_t id, int status,
            const nghttp2_data_provider* provider, bool huge = false) {
  const std::string name = ":status", value = std::to_string(status);
  const std::string padding_name = "x-padding", padding(70 * 1024, 'p');
  const auto pair = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                      v.size(), NGHTTP2_NV_FLAG_NO_INDEX};
  };
  const nghttp2_nv headers[] = {pair(name, value), pair(padding_name, padding)};
  // nghttp2 copies names and values here, so local strings are enough. A null provider ends the
  // stream with the headers.
  return nghttp2_submit_response(session, id, headers, huge ? 2 : 1, provider);
}

ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                    std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  // A body of 20000 bytes read 16384 at a time gives 16384, then 3616 with EOF; an empty body
  // gives 0 and EOF on the first call.
  const std::size_t count = std::min(length, stream.answer.size() - stream.sent);
  std::memcpy(buffer, stream.answer.data() + stream.sent, count);
  stream.sent += count;
  if (stream.sent == stream.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  Connection& connection = of(user);
  auto found = connection.streams.find(frame->hd.stream_id);
  if (found == connection.streams.end()) return 0;
  Stream& stream = found->second;
  // A CONNECT opens its tunnel as soon as its headers are in, since the data that follows belongs
  // to the target. One that already ends the stream has nothing to carry and is answered like a
  // plain request.
  if (frame->hd.type == NGHTTP2_HEADERS && !stream.tunnel && !ends &&
      stream.headers[":method"] == "CONNECT") {
    connection.server.start_tunnel(connection, frame->hd.stream_id, stream);
    return 0;
  }
  if (stream.tunnel) {
    if (ends) {
      // Pumps even with no bytes left, since to_target() also passes the end on to the target.
      stream.tunnel->client_ended = true;
      connection.server.pump_to_target(connection, stream.tunnel);
    }
    return 0;
  }
  // A plain request is answered when the frame that ends it arrives. The frame type is checked
  // because the same flag bit means something else on other frames.
  if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
  const BrowserAnswer answer = connection.server.answer(connection, stream);
  stream.answer = answer.body;
  const std::string status = std::to_string(answer.status);
  const std::string length = std::to_string(answer.body.size());
  const auto pair = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string status_name = ":status", type_name = "content-type",
                    length_name = "content-length";
  const nghttp2_nv headers[] = {pair(status_name, status), pair(type_name, answer.content_type),
                                pair(length_name, length)};
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer;
  return nghttp2_submit_response(session, frame->hd.stream_id, headers, 3, &provider) == 0
             ? 0
             : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  const auto found = of(user).streams.find(stream_id);
  // Closed before the entry goes, so that coroutines still holding the tunnel stop using this
  // stream id.
  if (found != of(user).streams.end() && found->second.tunnel) found->second.tunnel->close();
  of(user).streams.erase(stream_id);
  return 0;
}

nghttp2_session* make_session(Connection& connection) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return nullptr;
  }
  // A tunnel gives bytes back to the client's window only once its target has taken them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Room for the oversized answer headers of ExitScript::huge_headers.
  nghttp2_option_set_max_send_header_block_length(option, 256 * 1024);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_server_new2(&session, callbacks, &connection, option);
  // The session has taken its own copy of both, so they are freed whether or not it was made.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // Queued first, since SETTINGS has to be the server's first frame; the kick() in serve() sends
  // it.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  return session;
}

// Writes what the session has to send: -1 when the connection failed, 0 when there was
// nothing, 1 when bytes went out.
asio::awaitable<int> flush(Connection& connection) {
  std::string out;
  // The limit is tested before each piece, so `out` may pass 256 KiB by one piece. Each piece is
  // copied because nghttp2 reuses its memory on the next call.
  while (out.size() < 256 * 1024) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(connection.session, &data);
    if (size < 0) co_return -1;
    if (size == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  // Put behind the session's frames, so that raw frames follow the 200 of their tunnel; the
  // exchange empties raw_out, so they are sent once.
  out += std::exchange(connection.raw_out, std::string());
  if (out.empty()) co_return 0;
  std::error_code error;
  co_await asio::async_write(connection.stream, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return error ? -1 : 1;
}

void end(Connection& connection) {
  if (connection.done) return;
  connection.done = true;
  std::error_code ignored;
  // Makes the pending read in serve() fail, so that coroutine finishes too.
  connection.stream.lowest_layer().close(ignored);
  for (auto& [id, stream] : connection.streams) {
    if (stream.tunnel) stream.tunnel->close();
  }
}

void Server::kick(Connection& connection) {
  if (connection.writing || connection.done || !connection.session) return;
  connection.writing = true;
  asio::co_spawn(*context_, write_loop(connection.shared_from_this()), asio::detached);
}

asio::awaitable<void> Server::write_loop(std::shared_ptr<Connection> connection) {
  for (;;) {
    const int flushed = co_await flush(*connection);
    if (flushed < 0) {
      connection->writing = false;
      end(*connection);
      co_return;
    }
    // Frames queued during a write found `writing` set and started no writer of their own, so the
    // loop goes on until a flush finds nothing.
    if (flushed == 0 || connection->done) break;
  }
  connection->writing = false;
  if (!nghttp2_session_want_read(connection->session) &&
      !nghttp2_session_want_write(connection->session)) {
    end(*connection);
  }
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> connection) {
  std::error_code error;
  co_await connection->stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  connection->session = make_session(*connection);
  if (!connection->session) co_return;
  kick(*connection);
  std::array<std::uint8_t, 16 * 1024> buffer{};
  while (!connection->done) {
    const std::size_t got = co_await connection->stream.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error || connection->done) break;
    if (nghttp2_session_mem_recv(connection->session, buffer.data(), got) < 0) break;
    kick(*connection);
  }
  end(*connection);
}

void Server::start_tunnel(Connection& connection, std::int32_t id, Stream& stream) {
  const ExitScript script = current_script();
  const std::string authority = stream.headers[":authority"];
  // 0 stands for no status yet: the client is left waiting or the target is dialled. The script
  // goes first, an unanswered CONNECT before a fixed status, and only without either is the
  // credential checked with the API.
  int status = 0;
  std::error_code error;
  const std::uint16_t port = connection.stream.lowest_layer().local_endpoint(error).port();
  if (script.connect_unanswered) {
    status = 0;
  } else if (script.connect_status != 0) {
    status = script.connect_status;
  } else if (!api_.admits(options_.id, port, stream.headers["proxy-authorization"])) {
    status = 407;
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before dialling, so an admitted tunnel is listed with 0 whatever dial() answers
    // later.
    calls_.push_back({authority, stream.headers, connection.number, status});
  }
  if (script.connect_unanswered) return;
  if (status != 0) {
    respond(connection.session, id, status, nullptr);
    return;
  }
  // Set before dialling, so DATA that arrives from now on goes to the tunnel and not to the
  // request body.
  stream.tunnel = std::make_shared<Tunnel>(*context_, id);
  asio::co_spawn(*context_, dial(connection.shared_from_this(), stream.tunnel, authority),
                 asio::detached);
}

namespace {

// Host and port of a CONNECT authority ("name:443", "[2001:db8::1]:443").
std::optional<std::pair<std::string, std::uint16_t>> split_authority(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    // In "[2001:db8::1]:443" the "]:" is at 12, so the host is the 11 characters from 1 and the
    // port starts at 14.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number has to use up the whole text, so "443x", an empty port, 0 and 70000 are refused.
  if (host.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return std::nullopt;
  }
  return std::pair{host, static_cast<std::uint16_t>(value)};
}

}  // namespace

asio::awaitable<void> Server::dial(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<Tunnel> tunnel, std::string authority) {
  const auto target = split_authority(authority);
  std::optional<asio::ip::address> address;
  if (target) {
    std::error_code error;
    // Names are looked up in options_.hosts only; a target that is neither listed there nor an
    // address literal gets 502, with no DNS query.
    const auto named = options_.hosts.find(target->first);
    auto parsed = asio::ip::make_address(
        named != options_.hosts.end() ? named->second : target->first, error);
    if (!error) address = parsed;
  }
  int status = 502;
  if (address) {
    const tcp::endpoint endpoint(*address, target->second);
    std::error_code error;
    tunnel->upstream.open(endpoint.protocol(), error);
    if (!error) close_on_exec(tunnel->upstream.native_handle());
    if (!error && !options_.egress_address.empty()) {
      tunnel->upstream.bind(
          tcp::endpoint(asio::ip::make_address(options_.egress_address, error), 0), error);
    }
    asio::steady_timer limit(*context_, std::chrono::seconds(5));
    bool timed_out = false;
    // Closing the socket makes the connect below fail; timed_out then turns the 502 into a 504.
    limit.async_wait([&timed_out, tunnel](std::error_code expired) {
      if (expired) return;
      timed_out = true;
      std::error_code ignored;
      tunnel->upstream.close(ignored);
    });
    if (!error) {
      co_await tunnel->upstream.async_connect(endpoint,
                                              asio::redirect_error(asio::use_awaitable, error));
    }
    limit.cancel();
    // The client may have gone while the connect was pending, and then there is no stream left to
    // answer.
    if (tunnel->closed || connection->done) co_return;
    status = timed_out ? 504 : error ? 502 : 200;
    if (!error) tunnel->upstream.set_option(tcp::no_delay(true), error);
  }
  if (connection->done || tunnel->closed) co_return;
  if (status != 200) {
    respond(connection->session, tunnel->id, status, nullptr);
    kick(*connection);
    co_return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = tunnel.get();
  provider.read_callback = read_tunnel;
  const ExitScript script = current_script();
  respond(connection->session, tunnel->id, 200, &provider, script.huge_headers);
  if (script.push_promise) connection->raw_out += push_promise_frame(tunnel->id);
  if (script.overrun_window) {
    const auto window =
        nghttp2_session_get_stream_remote_window_size(connection->session, tunnel->id);
    // With a window of 65535 this asks for 131071 bytes and so writes 8 frames, 65537 bytes more
    // than the client allowed. nghttp2 would hold the excess back, hence raw_out.
    connection->raw_out += data_frames(tunnel->id, static_cast<std::size_t>(window) + 64 * 1024);
  }
  kick(*connection);
  asio::co_spawn(*context_, from_target(connection, tunnel), asio::detached);
  pump_to_target(*connection, tunnel);
}

asio::awaitable<void> Server::from_target(std::shared_ptr<Connection> connection,
                                          std::shared_ptr<Tunnel> tunnel) {
  constexpr std::size_t kHeld = 256 * 1024;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::error_code error;
  while (!tunnel->closed && !connection->done) {
    // Backpressure: at 256 KiB held, reading stops, so a slow client slows the target down. One
    // read adds up to 64 KiB, so the unsent bytes stay under 320 KiB.
    if (tunnel->waiting() >= kHeld) {
      // Counts as a stall only when the client's window is used up, and not when the writer is
      // merely behind.
      if (nghttp2_session_get_stream_remote_window_size(connection->session, tunnel->id) <= 0) {
        ++window_stalls_;
      }
      // The timer serves as a signal: it is set never to expire, and read_tunnel() or close()
      // cancels it. The loop then checks everything again.
      tunnel->room.expires_at(asio::steady_timer::time_point::max());
      co_await tunnel->room.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    const std::size_t got = co_await tunnel->upstream.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (tunnel->closed || connection->done) break;
    // The end of the target's data and a broken connection are treated alike: read_tunnel() still
    // hands over the bytes held, then ends the stream.
    if (error) {
      tunnel->target_ended = true;
      nghttp2_session_resume_data(connection->session, tunnel->id);
      kick(*connection);
      break;
    }
    tunnel->to_client.append(reinterpret_cast<const char*>(buffer.data()), got);
    tunnel->from_target += got;
    nghttp2_session_resume_data(connection->session, tunnel->id);
    const ExitScript script = current_script();
    // The thresholds count bytes read from the target, not bytes delivered. With reset_after_bytes
    // at 100000 and full reads, 65536 passes and 131072 resets the stream.
    if (script.reset_after_bytes != 0 && tunnel->from_target >= script.reset_after_bytes) {
      nghttp2_submit_rst_stream(connection->session, NGHTTP2_FLAG_NONE, tunnel->id,
                                NGHTTP2_INTERNAL_ERROR);
    }
    if (script.goaway_after_bytes != 0 && tunnel->from_target >= script.goaway_after_bytes &&
        !connection->sent_goaway) {
      connection->sent_goaway = true;
      // Names the last stream handled, so open tunnels carry on while the client may open no new
      // streams.
      nghttp2_submit_goaway(connection->session, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(connection->session),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    kick(*connection);
  }
}

void Server::pump_to_target(Connection& connection, const std::shared_ptr<Tunnel>& tunnel) {
  // Bytes that arrive during a write stay in to_target, and the running coroutine takes them in
  // its next round.
  if (tunnel->writing_target || tunnel->closed || !tunnel->upstream.is_open()) return;
  tunnel->writing_target = true;
  asio::co_spawn(*context_, to_target(connection.shared_from_this(), tunnel), asio::detached);
}

asio::awaitable<void> Server::to_target(std::shared_ptr<Connection> connection,
                                        std::shared_ptr<Tunnel> tunnel) {
  std::error_code error;
  while (!tunnel->to_target.empty() && !tunnel->closed && !connection->done) {
    const std::string out = std::exchange(tunnel->to_target, std::string());
    co_await asio::async_write(tunnel->upstream, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error || tunnel->closed || connection->done) break;
    // With stop_reading the bytes still reach the target but are not given back to the window, so
    // the client stalls once it is used up.
    if (!current_script().stop_reading) {
      nghttp2_session_consume(connection->session, tunnel->id, out.size());
      kick(*connection);
    }
  }
  tunnel->writing_target = false;
  // Shuts only the sending side, after the last byte, so the target can still answer through
  // from_target().
  if (!error && tunnel->client_ended && tunnel->to_target.empty() && !tunnel->closed) {
    tunnel->upstream.shutdown(tcp::socket::shutdown_send, error);
  }
}

}  // namespace

Result<std::unique_ptr<ExitServer>, std::string> ExitServer::start(BrowserExitOptions options,
                                                                   std::string certificate_pem,
                                                                   std::string key_pem,
                                                                   BrowserApi& api) {
  auto server = std::make_unique<Server>(std::move(options), api);
  if (auto listening = server->listen(certificate_pem, key_pem); !listening) {
    return unexpected(std::move(listening.error()));
  }
  return std::unique_ptr<ExitServer>(std::move(server));
}

}  // namespace qv::local_service
