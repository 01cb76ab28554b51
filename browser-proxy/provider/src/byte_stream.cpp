/*
 * Carries bytes over two kinds of connection behind the same read, write, shutdown_write and close
 * calls: a TCP socket of its own, and a stream that runs through the relay. Both turn their
 * transport's errors into a StreamError holding only the message, and a read of zero bytes means
 * that the peer has ended. A TcpStream comes from connect(), which races the connection attempt
 * against a deadline.
 */
#include "qv/browser_provider/byte_stream.hpp"

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "qv/base/timer.hpp"

namespace qv::browser_provider {
namespace {

StreamError error_of(const std::error_code& error) {
  return StreamError{error.message()};
}

// The address and port are taken by value because the coroutine outlives the call expression that
// made it. On failure the socket closes as the frame is destroyed.
asio::awaitable<StreamResult<std::unique_ptr<TcpStream>>> connect_here(
    asio::any_io_executor executor, asio::ip::address address, std::uint16_t port) {
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint endpoint(address, port);
  std::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(error_of(error));
  // Turns off Nagle's delay, so small writes leave at once. The result is not looked at: the
  // connection is usable without the option.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace

asio::awaitable<StreamResult<std::unique_ptr<TcpStream>>> TcpStream::connect(
    asio::any_io_executor executor, base::Clock& clock, std::string address, std::uint16_t port,
    base::Clock::Duration timeout) {
  // Only literal addresses parse; a host name ends here with an error, as no lookup is made.
  std::error_code parse_error;
  // A "%" zone stays part of the text: asio reads it as the scope of a link-local address.
  auto parsed = asio::ip::make_address(address, parse_error);
  if (parse_error) co_return unexpected(StreamError{"Not an address: " + address});
  auto connecting = base::within(clock, timeout, connect_here(executor, parsed, port));
  auto connected = co_await std::move(connecting);
  // There are two layers of result: an empty outer one means that the deadline came first, while
  // the inner one holds the stream or the connection's own error.
  if (!connected) co_return unexpected(StreamError{"The connection timed out."});
  co_return std::move(*connected);
}

asio::awaitable<StreamResult<std::size_t>> TcpStream::read(std::span<std::uint8_t> buffer) {
  // The reactor reports a peer's end once; later reads would wait for an event that never comes.
  if (read_ended_) co_return std::size_t{0};
  std::error_code error;
  const auto n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) {
    read_ended_ = true;
    co_return std::size_t{0};
  }
  if (error) co_return unexpected(error_of(error));
  co_return n;
}

asio::awaitable<StreamResult<void>> TcpStream::write(std::span<const std::uint8_t> data) {
  std::error_code error;
  // async_write finishes only when the whole buffer is sent or an error occurs, so success means
  // that nothing is left to resend.
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(error_of(error));
  co_return StreamResult<void>{};
}

// Ends only the sending half; the peer can still send and read() still delivers it.
void TcpStream::shutdown_write() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close(bool refused) {
  if (!socket_.is_open()) return;
  std::error_code ignored;
  if (refused) {
    // Lingering for zero seconds makes the close send a reset instead of an orderly end.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  socket_.close(ignored);
}

asio::awaitable<StreamResult<std::size_t>> RelayByteStream::read(std::span<std::uint8_t> buffer) {
  auto n = co_await stream_->read(buffer);
  if (!n) co_return unexpected(StreamError{n.error().message});
  co_return *n;
}

asio::awaitable<StreamResult<void>> RelayByteStream::write(std::span<const std::uint8_t> data) {
  auto written = co_await stream_->write(data);
  if (!written) co_return unexpected(StreamError{written.error().message});
  co_return StreamResult<void>{};
}

void RelayByteStream::shutdown_write() {
  stream_->shutdown_write();
}

void RelayByteStream::close(bool) {
  // The relay stream has no separate refusal, so the argument is unused; the flag lets cancel()
  // run once.
  if (closed_) return;
  closed_ = true;
  stream_->cancel();
}

}  // namespace qv::browser_provider
