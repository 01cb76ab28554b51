/*
 * Plays the server side of a TLS WebSocket connection, and the UDP side behind the client, on the
 * test's own io_context. One coroutine accepts a single connection, handshakes, reads the request
 * head and writes the scripted answer; tests then exchange frames over the stream it leaves
 * behind. Bytes that arrive too early wait in a shared buffer that the frame reader drains first.
 * Nothing advances unless the context is being run, which the polling helper does in short slices.
 */
#include "test_server.hpp"

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>

#include "qv/stealth_proto/upgrade.hpp"
#include "qv/stealth_proto/upgrade_server.hpp"

namespace qv::stealth::testing {
namespace {

namespace upgrade = stealth_proto::upgrade;
namespace ws = stealth_proto::ws;

constexpr auto kRealBound = std::chrono::seconds(10);
constexpr std::uint64_t kDate = 1'700'000'000;

std::string answer_text(Answer answer, std::string_view accept) {
  switch (answer) {
    case Answer::status_200:
      return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    case Answer::subprotocol: {
      std::string text = upgrade::server_response(accept, kDate);
      // Inserting two characters before the end puts the header ahead of the final CRLF, so the
      // empty line still closes the head.
      text.insert(text.size() - 2, "Sec-WebSocket-Protocol: chat\r\n");
      return text;
    }
    case Answer::long_head:
      return "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + std::string(4096, 'a');
    default:
      return upgrade::server_response(accept, kDate);
  }
}

}  // namespace

// Tests `done` before the deadline and between slices of up to 2 ms, so a condition already met
// returns true without running anything.
bool run_until(asio::io_context& context, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kRealBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A context that ran out of work stays stopped, and run_for would return at once without this
    // restart.
    context.restart();
    context.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Port 0 lets the system pick a free port, which endpoint() reports. The spawned coroutine uses
// this object's members, so the server must outlive it.
TestServer::TestServer(asio::io_context& context, Answer answer)
    : context_(context),
      answer_(answer),
      tls_(TestPki::shared().server_context()),
      acceptor_(context, {asio::ip::address_v4::loopback(), 0}) {
  asio::co_spawn(context, serve(), asio::detached);
}

asio::awaitable<void> TestServer::serve() {
  std::error_code error;
  asio::ip::tcp::socket socket(context_);
  co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  ++accepted_;
  stream_ = std::make_unique<session::TlsStream>(std::move(socket), *tls_);
  // The member stream keeps the socket open after the coroutine ends, so the client sees a
  // connected peer that stays silent.
  if (answer_ == Answer::no_tls) co_return;
  co_await stream_->async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  std::string head;
  const std::size_t size =
      co_await asio::async_read_until(*stream_, asio::dynamic_buffer(head), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  // async_read_until may read past the empty line. With a 200-byte head and 210 bytes read, `size`
  // is 200 and the last 10 go to `pending_`; they must be copied before the resize drops them.
  pending_.assign(head.begin() + static_cast<std::ptrdiff_t>(size), head.end());
  head.resize(size);
  request_ = head;
  const auto parsed = upgrade::Head::parse(head);
  const auto key = parsed ? parsed->one("sec-websocket-key") : std::nullopt;
  const std::string answer = answer_text(answer_, upgrade::accept_value(key.value_or("")));
  co_await asio::async_write(*stream_, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, error));
  // Only a fully written, regular upgrade makes stream() return non-null.
  upgraded_ = !error && answer_ == Answer::upgrade;
}

asio::awaitable<bool> TestServer::send(std::uint8_t opcode, Bytes payload, bool mask) {
  Bytes bytes;
  const auto key = mask ? std::optional<ws::MaskingKey>(ws::MaskingKey{1, 2, 3, 4}) : std::nullopt;
  if (!ws::encode(bytes, opcode, payload, key)) co_return false;
  co_return co_await send_raw(std::move(bytes));
}

// Takes the bytes by value so that they live in the coroutine frame until the write completes.
// `stream_` must already exist.
asio::awaitable<bool> TestServer::send_raw(Bytes bytes) {
  std::error_code error;
  co_await asio::async_write(*stream_, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

// Decodes from `pending_` first and reads from the socket only when no whole frame is there yet.
// One read may bring several frames; only the consumed bytes are erased, so the rest serve the
// next call.
asio::awaitable<std::optional<ws::Frame>> TestServer::next_frame() {
  for (;;) {
    auto decoded = ws::decode(pending_, true);
    if (!decoded) co_return std::nullopt;
    if (*decoded) {
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>((*decoded)->consumed));
      co_return std::move(**decoded);
    }
    std::uint8_t chunk[4096];
    std::error_code error;
    const std::size_t read = co_await stream_->async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    pending_.insert(pending_.end(), chunk, chunk + read);
  }
}

// Discards what it reads and leaves `pending_` alone. A TCP close without a TLS close_notify
// (stream_truncated) also counts as the end.
asio::awaitable<bool> TestServer::read_to_end() {
  std::uint8_t chunk[4096];
  for (;;) {
    std::error_code error;
    (void)co_await stream_->async_read_some(asio::buffer(chunk),
                                            asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) co_return true;
    if (error) co_return false;
  }
}

// Closes the socket beneath TLS, so no close_notify is sent; before a connection is accepted it
// does nothing.
void TestServer::close() {
  std::error_code ignored;
  if (stream_) stream_->next_layer().close(ignored);
}

Engine::Engine(asio::io_context& context)
    : socket_(context, {asio::ip::address_v4::loopback(), 0}) {
  // Lets take() end with an error on an empty queue instead of blocking the test's thread.
  socket_.non_blocking(true);
}

void Engine::send(const asio::ip::udp::endpoint& to, const Bytes& datagram) {
  socket_.send_to(asio::buffer(datagram), to);
}

std::vector<Bytes> Engine::take() {
  std::vector<Bytes> got;
  for (;;) {
    // 65536 bytes exceed the largest UDP payload over IPv4 (65,507), so no datagram is cut short.
    Bytes buffer(65536);
    std::error_code error;
    const std::size_t size = socket_.receive(asio::buffer(buffer), 0, error);
    if (error) return got;
    buffer.resize(size);
    got.push_back(std::move(buffer));
  }
}

}  // namespace qv::stealth::testing
