/*
 * Moves bytes between a caller and a stream's buffers, on the connection's strand. A read takes
 * from `received`, which the nghttp2 callbacks fill, and returns what it took to the receive
 * windows; a write appends to `sending`, which nghttp2 drains. shutdown_write and cancel post
 * their work and return without waiting for it.
 */
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "relay_core.hpp"

namespace qv::browser_relay {
namespace {

using detail::StreamCore;

template <class T>
asio::awaitable<T> on(const detail::Strand& strand, asio::awaitable<T> op) {
  auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::awaitable<RelayResult<std::size_t>> read_here(std::shared_ptr<StreamCore> stream,
                                                    std::span<std::uint8_t> buffer) {
  while (stream->read_at == stream->received.size() && !stream->received_end && !stream->closed) {
    co_await stream->read_event.wait();
  }
  // Buffered bytes come first, then the clean end, then the error, so bytes that arrived before a
  // reset can still be read.
  const std::size_t ready = stream->received.size() - stream->read_at;
  if (ready == 0) {
    if (stream->received_end) co_return std::size_t{0};
    co_return unexpected(RelayError{stream->error.empty() ? "The stream ended." : stream->error});
  }
  // With 100000 bytes ready and a buffer of 200000, this read gives 65536 and the next 34464. The
  // buffer must not be empty, since a result of 0 means the end.
  const std::size_t count = std::min({ready, buffer.size(), RelayStream::kMaxRead});
  std::memcpy(buffer.data(), stream->received.data() + stream->read_at, count);
  stream->read_at += count;
  stream->connection->consume(*stream, count);
  co_return count;
}

asio::awaitable<RelayResult<void>> write_here(std::shared_ptr<StreamCore> stream,
                                              std::span<const std::uint8_t> data) {
  if (stream->closed || stream->end_wanted) {
    co_return unexpected(
        RelayError{stream->error.empty() ? "The stream is closed for writing." : stream->error});
  }
  stream->sending.append(reinterpret_cast<const char*>(data.data()), data.size());
  // read_outgoing defers when it has no bytes, and nghttp2 does not ask it again until the stream
  // is resumed.
  nghttp2_session_resume_data(stream->connection->session, stream->id);
  stream->connection->kick();
  while (!stream->sending.empty() && !stream->closed) co_await stream->write_event.wait();
  if (!stream->sending.empty()) {
    co_return unexpected(RelayError{stream->error.empty() ? "The stream ended." : stream->error});
  }
  co_return RelayResult<void>{};
}

}  // namespace

RelayStream::RelayStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

RelayStream::~RelayStream() {
  cancel();
}

asio::awaitable<RelayResult<std::size_t>> RelayStream::read(std::span<std::uint8_t> buffer) {
  return on(core_->connection->strand, read_here(core_, buffer));
}

asio::awaitable<RelayResult<void>> RelayStream::write(std::span<const std::uint8_t> data) {
  return on(core_->connection->strand, write_here(core_, data));
}

void RelayStream::shutdown_write() {
  asio::post(core_->connection->strand, [stream = core_] {
    if (stream->closed || stream->end_wanted) return;
    // read_outgoing reports the end only once `sending` is empty, so bytes written earlier still
    // go out first.
    stream->end_wanted = true;
    nghttp2_session_resume_data(stream->connection->session, stream->id);
    stream->connection->kick();
  });
}

void RelayStream::cancel() {
  // The handler holds the stream, so the destructor can use this too.
  asio::post(core_->connection->strand, [stream = core_] {
    auto& connection = *stream->connection;
    if (stream->closed || connection.failed) return;
    // Bytes nobody will read go back to the connection's window.
    connection.consume(*stream, stream->unconsumed);
    nghttp2_submit_rst_stream(connection.session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    connection.kick();
  });
}

}  // namespace qv::browser_relay
