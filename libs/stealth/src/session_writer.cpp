/*
 * Runs the sending half of a session as one loop that waits for whichever comes first: the close
 * request, an engine datagram, a pong from the reader or the padding's due time. Datagrams are
 * taken in batches, each sealed and framed into one shared buffer, and leave in a single write.
 * Since this coroutine awaits each write before it starts the next, frames do not interleave on
 * the stream. The engine's address is learned here from its first handshake initiation and kept in
 * the shared state. Random or stream failures end the loop, while a failure of the local socket
 * only pauses it.
 */
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/stealth_proto/frame.hpp"
#include "session_state.hpp"

namespace qv::stealth::session::detail {
namespace {

namespace frame = stealth_proto::frame;
namespace ws = stealth_proto::ws;

constexpr std::string_view kTarget = "qv_stealth";
// The most datagrams one pass takes before the writer gives way to other work on the strand.
constexpr std::size_t kBatch = 32;
// Larger than any UDP payload, so an overlong datagram arrives with its real size and the check
// against MAX_DATAGRAM sees it instead of a cut-off one.
constexpr std::size_t kDatagramBuffer = 64 * 1024;
// The largest frame the session writes: 2048 bytes, 2 header and 2 length bytes, 4 mask bytes.
constexpr std::size_t kLargestFrame = frame::BUCKETS.back() + 8;
// A padding delay is a draw modulo the spread plus the least, so 5000 to 29999 ms.
constexpr std::uint32_t kPaddingSpreadMs = 25'000;
constexpr std::uint32_t kPaddingLeastMs = 5'000;

// A datagram of the engine as the writer received it.
struct Received {
  Bytes buffer = Bytes(kDatagramBuffer);
  std::size_t size = 0;
  asio::ip::udp::endpoint source;

  std::span<const std::uint8_t> datagram() const { return {buffer.data(), size}; }
};

// Takes one waiting datagram without blocking: true when one came, an error when the receive
// failed, false when nothing waits.
Result<bool, std::error_code> receive_now(State& state, Received& into) {
  // The socket must be in non-blocking mode, or this call would wait for a datagram and hold up
  // the whole strand.
  std::error_code error;
  into.size = state.udp.receive_from(asio::buffer(into.buffer), into.source, 0, error);
  if (error == asio::error::would_block || error == asio::error::try_again) return false;
  if (error) return unexpected(error);
  return true;
}

// A select() branch: a datagram (or a receive failure) on the session's UDP socket.
class DatagramBranch {
 public:
  using Output = std::error_code;

  DatagramBranch(State& state, Received& into) : state_(&state), into_(&into) {}

  bool enabled() const { return true; }
  std::optional<Output> poll() {
    // The datagram is received here, not in watch(). An empty error code means `into_` holds a
    // datagram, a set one means the receive failed, and nullopt keeps the select waiting.
    auto received = receive_now(*state_, *into_);
    if (!received) return received.error();
    if (*received) return std::error_code();
    return std::nullopt;
  }
  void watch(const std::shared_ptr<base::detail::Wakeup>& wakeup, const asio::any_io_executor&) {
    // Waits for readiness only and takes no data. The handler ignores its error, so a cancelled
    // wait also notifies; that is harmless because poll() then decides. It holds its own reference
    // to the wakeup, which may be released elsewhere before the handler runs.
    state_->udp.async_wait(
        asio::socket_base::wait_read,
        asio::bind_cancellation_slot(state_->udp_wait.slot(),
                                     [wakeup](std::error_code) { wakeup->notify(); }));
  }
  void unwatch(const std::shared_ptr<base::detail::Wakeup>&) {
    // Cancels the pending wait when another branch won. The slot holds one handler at a time, and
    // the next pass installs a new one.
    state_->udp_wait.emit(asio::cancellation_type::all);
  }

 private:
  State* state_;
  Received* into_;
};

Result<base::Clock::Instant, Error> next_padding(const State& state) {
  auto random = state.padding_draw();
  if (!random) return unexpected(std::move(random.error()));
  // For example, a draw of 32000 gives 32000 mod 25000 + 5000 = 12000 ms.
  const auto delay = std::chrono::milliseconds(*random % kPaddingSpreadMs + kPaddingLeastMs);
  return state.clock.now() + delay;
}

// Appends the message of one engine datagram to `out`; false when the datagram is dropped:
// too long, from another source than the engine, or, while the engine is unknown, anything
// but a handshake initiation (148 bytes, type 1), whose source then becomes the engine.
Result<bool, Error> encode_datagram(State& state, const Received& received, Bytes& scratch,
                                    Bytes& out) {
  const auto datagram = received.datagram();
  if (datagram.size() > frame::MAX_DATAGRAM) return false;
  if (!state.engine) {
    constexpr std::size_t kInitiationSize = 148;
    // The size is compared first, so an empty datagram never reaches the read of its first byte.
    if (datagram.size() != kInitiationSize || datagram[0] != 1) return false;
    state.engine = received.source;
  } else if (received.source != *state.engine) {
    return false;
  }
  if (auto sealed = frame::seal_into(scratch, datagram); !sealed) {
    return unexpected(Error::Session{sealed.error().text()});
  }
  auto key = state.mask();
  if (!key) return unexpected(std::move(key.error()));
  // Appends behind the frames already in `out`, which is how a batch becomes one write; each frame
  // gets a mask of its own.
  if (auto encoded = ws::encode(out, ws::kBinary, scratch, *key); !encoded) {
    return unexpected(Error::Session{encoded.error().text()});
  }
  return true;
}

asio::awaitable<Result<void, Error>> write(State& state, const Bytes& bytes) {
  std::error_code error;
  // Completes when all bytes are written or the stream fails. The buffer is only borrowed, so the
  // caller must keep `bytes` alive and unchanged until then.
  co_await asio::async_write(state.stream(), asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(Error::Session{error.message()});
  co_return Result<void, Error>{};
}

// The first datagram and up to 31 more that wait, as one write; the number taken.
asio::awaitable<Result<std::size_t, Error>> relay_batch(State& state, Received& received,
                                                        Bytes& scratch, Bytes& out) {
  out.clear();
  auto first = encode_datagram(state, received, scratch, out);
  if (!first) co_return unexpected(std::move(first.error()));
  // A dropped datagram still counts as taken, but it leads to no write and does not postpone the
  // idle end.
  if (!*first) co_return std::size_t{1};
  state.touch();
  std::size_t taken = 1;
  while (taken < kBatch) {
    auto more = receive_now(state, received);
    // A receive failure ends the batch like an empty socket does, so the frames already encoded
    // still go out.
    if (!more || !*more) break;
    ++taken;
    auto sent = encode_datagram(state, received, scratch, out);
    if (!sent) co_return unexpected(std::move(sent.error()));
    // Only datagrams that passed the checks count as activity; a stranger's traffic cannot keep
    // the session from going idle.
    if (*sent) state.touch();
  }
  auto written = co_await write(state, out);
  if (!written) co_return unexpected(std::move(written.error()));
  co_return taken;
}

// A close frame with an empty payload, then the end of the sending side.
asio::awaitable<Result<void, Error>> close_stream(State& state) {
  auto close = state.encode(ws::kClose, {});
  if (!close) co_return unexpected(std::move(close.error()));
  auto written = co_await write(state, *close);
  if (!written) co_return written;
  std::error_code error;
  // Shuts down the sending side of the socket beneath TLS, leaving the receiving side open so that
  // the reader can drain what the peer still sends.
  state.stream().next_layer().shutdown(asio::socket_base::shutdown_send, error);
  if (error) co_return unexpected(Error::Session{error.message()});
  co_return Result<void, Error>{};
}

asio::awaitable<Result<void, Error>> send_padding(State& state) {
  // This draw picks the size of the padding; its time comes from a separate draw in
  // next_padding().
  auto random = state.padding_draw();
  if (!random) co_return unexpected(std::move(random.error()));
  auto message = state.encode(ws::kBinary, frame::padding(*random));
  if (!message) co_return unexpected(std::move(message.error()));
  co_return co_await write(state, *message);
}

}  // namespace

asio::awaitable<Result<void, Error>> to_stream(std::shared_ptr<State> state,
                                               base::OneShotReceiver<void> close,
                                               base::QueueReceiver<Bytes> pongs) {
  // Cancellation is not to be thrown at the next co_await; select() reports it as an empty result,
  // which becomes the \"cancelled\" error below.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto padding_due = next_padding(*state);
  if (!padding_due) co_return unexpected(std::move(padding_due.error()));
  Received received;
  Bytes scratch;
  scratch.reserve(frame::BUCKETS.back());
  Bytes out;
  out.reserve(kBatch * kLargestFrame);
  base::QueueReceiver<Bytes>* pong_source = &pongs;
  while (!state->over) {
    // The case numbers below are the positions of these branches, so both must change together.
    auto picked = co_await base::select(
        base::when::settled(close), DatagramBranch(*state, received),
        base::when::received(pong_source), base::when::reached(state->clock, *padding_due));
    if (!picked) co_return unexpected(Error::Session{"cancelled"});
    Result<void, Error> step;
    switch (picked->index()) {
      case 0:
        co_return co_await close_stream(*state);
      case 1: {
        if (const std::error_code error = std::get<1>(*picked); error) {
          base::log::debug(kTarget, "the local socket: {}", error.message());
          (void)co_await base::sleep_for(state->clock, kReceivePause);
          break;
        }
        auto taken = co_await relay_batch(*state, received, scratch, out);
        if (!taken) co_return unexpected(std::move(taken.error()));
        // A full batch suggests that more datagrams wait. Posting to the strand lets the reader
        // and the driver run before the next batch.
        if (*taken == kBatch) co_await asio::post(state->strand, asio::use_awaitable);
        break;
      }
      case 2: {
        auto& pong = std::get<2>(*picked);
        // An empty value means the queue has closed. Clearing the pointer takes this branch out of
        // later selects, where a closed queue would be ready on each pass.
        if (!pong) {
          pong_source = nullptr;  // the reader has ended
          break;
        }
        step = co_await write(*state, *pong);
        break;
      }
      case 3: {
        // The next interval is drawn before the padding's size and counts from now, so a slow
        // write does not push the following padding back.
        padding_due = next_padding(*state);
        if (!padding_due) co_return unexpected(std::move(padding_due.error()));
        step = co_await send_padding(*state);
        break;
      }
    }
    if (!step) co_return step;
  }
  co_return unexpected(Error::Session{"ended"});
}

}  // namespace qv::stealth::session::detail
