#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/base/timer.hpp"
#include "qv/stealth_proto/frame.hpp"
#include "session_state.hpp"

namespace qv::stealth::session::detail {
namespace {

namespace frame = stealth_proto::frame;
namespace ws = stealth_proto::ws;

constexpr std::size_t kReadReserve = 16 * 1024;
// Pings answered per window; a server pings every few seconds, so more is a flood, which gets
// no pongs and is not read on until the window ends (its bytes then cost next to nothing).
constexpr std::size_t kPingsPerWindow = 8;
constexpr base::Clock::Duration kPingWindow = std::chrono::seconds(1);

// The pings of the current window.
class PingBudget {
 public:
  // Whether a ping arriving now may be answered.
  bool take(base::Clock::Instant now) {
    if (now - window_start_ >= kPingWindow) {
      window_start_ = now;
      taken_ = 0;
    }
    return ++taken_ <= kPingsPerWindow;
  }
  base::Clock::Instant window_end() const { return window_start_ + kPingWindow; }

 private:
  base::Clock::Instant window_start_{};
  std::size_t taken_ = 0;
};

bool is_end_of_stream(const std::error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

// Reads what the stream has into the buffer's free end (growing it when full). Empty at the
// stream's end.
asio::awaitable<Result<std::size_t, std::error_code>> read_more(State& state, Bytes& buffer) {
  const std::size_t held = buffer.size();
  buffer.resize(std::max(buffer.capacity(), held + kReadReserve));
  std::error_code error;
  const std::size_t read = co_await state.stream().async_read_some(
      asio::buffer(buffer.data() + held, buffer.size() - held),
      asio::redirect_error(asio::use_awaitable, error));
  buffer.resize(held + read);
  if (error) co_return unexpected(error);
  co_return read;
}

// A binary message: its datagram to the engine, once the engine is known.
asio::awaitable<Result<void, Error>> deliver(State& state, const Bytes& message) {
  auto opened = frame::open(message);
  if (!opened) co_return unexpected(Error::Session{opened.error().text()});
  if (!*opened || !state.engine) co_return Result<void, Error>{};
  state.touch();
  std::error_code ignored;
  co_await state.udp.async_send_to(asio::buffer(opened->value().data(), opened->value().size()),
                                   *state.engine,
                                   asio::redirect_error(asio::use_awaitable, ignored));
  co_return Result<void, Error>{};
}

}  // namespace

asio::awaitable<Result<void, Error>> from_stream(
    std::shared_ptr<State> state, base::QueueSender<Bytes> pong_sender,
    base::OneShotSender<Result<ReadEnd, Error>> ended) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<base::QueueSender<Bytes>> pongs(std::move(pong_sender));
  Bytes buffer;
  buffer.reserve(kReadReserve);
  std::size_t decoded = 0;
  PingBudget pings;
  bool relaying = true;
  const auto end_relay = [&](Result<ReadEnd, Error> end) {
    relaying = false;
    pongs.reset();
    ended.send(std::move(end));
  };
  while (!state->over) {
    if (relaying && state->closing) {
      relaying = false;
      pongs.reset();
    }
    if (relaying) {
      auto next = ws::decode(std::span(buffer).subspan(decoded), state->expects_masked());
      if (!next) {
        end_relay(unexpected(Error::Session{next.error().text()}));
        co_return Result<void, Error>{};
      }
      if (*next) {
        const ws::Frame& got = **next;
        decoded += got.consumed;
        if (got.opcode == ws::kBinary) {
          auto delivered = co_await deliver(*state, got.payload);
          if (!delivered) {
            end_relay(unexpected(std::move(delivered.error())));
            co_return Result<void, Error>{};
          }
        } else if (got.opcode == ws::kPing) {
          if (!pings.take(state->clock.now())) {
            (void)co_await base::sleep_until(state->clock, pings.window_end());
            continue;
          }
          auto pong = state->encode(ws::kPong, got.payload);
          if (!pong) {
            end_relay(unexpected(std::move(pong.error())));
            co_return Result<void, Error>{};
          }
          (void)pongs->try_send(std::move(*pong));  // a full queue drops it
        } else if (got.opcode == ws::kClose) {
          end_relay(ReadEnd::peer_closed);
        }
        continue;
      }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded));
    decoded = 0;
    if (!relaying) buffer.clear();  // drained, not read
    auto read = co_await read_more(*state, buffer);
    if (read) continue;
    const bool at_end = is_end_of_stream(read.error());
    if (relaying) {
      if (at_end) {
        end_relay(ReadEnd::stream_ended);
      } else {
        end_relay(unexpected(Error::Session{read.error().message()}));
      }
    }
    if (at_end) co_return Result<void, Error>{};
    co_return unexpected(Error::Session{read.error().message()});
  }
  co_return unexpected(Error::Session{"ended"});
}

}  // namespace qv::stealth::session::detail
