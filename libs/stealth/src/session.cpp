/*
 * Runs a session as drive and the two parts it spawns, a reader and a writer of the TLS stream,
 * all on one strand, so they share State without locks. The parts report through one-shots, and
 * run_until waits for the first event that ends the session. If the stream is still usable,
 * close_phase then gives both parts a bounded time to finish. Last, drive closes both sockets and
 * publishes the ending in the Task, the one object the owner can watch.
 */
#include "qv/stealth/session.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "session_state.hpp"

namespace qv::stealth::session {
namespace {

using detail::Bytes;
using detail::ReadEnd;
using detail::State;

constexpr std::string_view kTarget = "qv_stealth";
constexpr std::size_t kPongQueue = 4;

// The UDP receive buffer raised to 1 MiB. Linux caps SO_RCVBUF at net.core.rmem_max, so the
// size is forced (the extension runs as root); without that right, as much as it allows.
Result<void, Error> raise_receive_buffer(asio::ip::udp::socket& udp) {
  const int fd = udp.native_handle();
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
    return unexpected(Error::Local{std::strerror(errno)});
  }
  // A buffer that is already large enough is left alone, not shrunk.
  if (size >= kReceiveBuffer) return {};
  const int wanted = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) == 0) return {};
  // Only a missing right leads to the plain option. The kernel cuts that one down to its limit and
  // still reports success, so a smaller buffer does not fail the session.
  if (errno == EPERM && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) == 0) {
    return {};
  }
  return unexpected(Error::Local{std::strerror(errno)});
}

// Spawns `op` on the session's strand; its result, or a Session error for an exception, goes
// to `done`.
void spawn_part(State& state, asio::awaitable<Result<void, Error>> op,
                base::OneShotSender<Result<void, Error>> done) {
  asio::co_spawn(
      state.strand, std::move(op),
      [done = std::move(done)](std::exception_ptr failure, Result<void, Error> result) mutable {
        // After an exception the result is merely default-made and would read as success, so it is
        // replaced before it is sent.
        if (failure) result = unexpected(Error::Session{"internal failure"});
        done.send(std::move(result));
      });
}

// What ended the relay, and whether a close frame is still worth sending. The defaults describe a
// failure, so drive sets only the error when the buffer cannot be raised.
struct Outcome {
  Ending ending = Ending::failed;
  std::optional<Error> error;
  bool close_phase = false;
};

// Step 5: the writer's close frame and the read half's end, for at most 2 seconds.
asio::awaitable<void> close_phase(State& state, base::OneShotSender<void> close,
                                  base::OneShotReceiver<Result<void, Error>>& writer,
                                  base::OneShotReceiver<Result<void, Error>>& drained) {
  // Makes the reader stop relaying and only drain the stream; the one-shot below is the writer's
  // signal.
  state.closing = true;
  close.send();
  // One deadline for both parts: if the writer takes 1.5 s, 0.5 s is left for the drain.
  const auto deadline = state.clock.now() + kCloseBound;
  bool writer_done = false;
  bool drain_done = false;
  while (!writer_done || !drain_done) {
    // A part that has reported is passed as null, so its result is not taken twice.
    auto picked = co_await base::select(base::when::settled(writer_done ? nullptr : &writer),
                                        base::when::settled(drain_done ? nullptr : &drained),
                                        base::when::reached(state.clock, deadline));
    if (!picked || picked->index() == 2) {
      base::log::debug(kTarget, "the stealth close timed out");
      co_return;
    }
    auto& part = picked->index() == 0 ? std::get<0>(*picked) : std::get<1>(*picked);
    // An empty part means its sender went away without a result. Either failure ends the phase
    // early and is only logged at debug level, as the session's outcome is already settled.
    const auto failure = !part    ? std::optional<std::string>("the session part is gone")
                         : !*part ? std::optional<std::string>(part->error().text())
                                  : std::nullopt;
    if (failure) {
      base::log::debug(kTarget, "closing the stealth connection: {}", *failure);
      co_return;
    }
    (picked->index() == 0 ? writer_done : drain_done) = true;
  }
}

// Steps 3 and 4: the first of the reader's end, the writer's end, the watchdog and the stop.
asio::awaitable<Outcome> run_until(State& state,
                                   base::OneShotReceiver<Result<ReadEnd, Error>>& reader,
                                   base::OneShotReceiver<Result<void, Error>>& writer,
                                   base::OneShotReceiver<void>& stop) {
  auto watchdog = state.start + kWatchdogPeriod;
  for (;;) {
    auto picked = co_await base::select(base::when::settled(reader), base::when::settled(writer),
                                        base::when::reached(state.clock, watchdog),
                                        base::when::settled(stop));
    if (!picked) co_return Outcome{Ending::stopped, std::nullopt, true};
    // The index follows the order of the arguments to select: reader, writer, watchdog, stop.
    switch (picked->index()) {
      case 0: {
        auto& ended = std::get<0>(*picked);
        if (!ended) co_return Outcome{Ending::failed, Error::Session{"the reader is gone"}, false};
        if (!*ended) co_return Outcome{Ending::failed, std::move(ended->error()), false};
        // Neither end is an error, so both go on to the close phase; a peer that sent a close
        // frame expects one back.
        const Ending ending =
            **ended == ReadEnd::peer_closed ? Ending::peer_closed : Ending::stream_ended;
        co_return Outcome{ending, std::nullopt, true};
      }
      case 1: {
        auto& ended = std::get<1>(*picked);
        // The writer gets its signal to end only in close_phase, so ending here is a failure even
        // without an error. With no writer left to send the close frame, that phase is skipped.
        Error error = Error::Session{"the writer ended"};
        if (ended && !*ended) error = std::move(ended->error());
        co_return Outcome{Ending::failed, std::move(error), false};
      }
      case 2:
        // Checked every 5 s, so the end comes somewhat late: with the last datagram 2 s after the
        // start, the check at 180 s sees 178 s and the one at 185 s ends the session.
        if (state.idle() >= kIdleLimit) co_return Outcome{Ending::idle, std::nullopt, true};
        // Counted from now, so a late wake-up is not followed by a run of overdue checks.
        watchdog = state.clock.now() + kWatchdogPeriod;
        break;
      default:
        co_return Outcome{Ending::stopped, std::nullopt, true};
    }
  }
}

void log_outcome(const Outcome& outcome) {
  if (outcome.error) {
    base::log::warn(kTarget, "{}", outcome.error->text());
  } else if (outcome.ending == Ending::idle) {
    base::log::info(kTarget, "the stealth connection went idle");
  } else {
    base::log::info(kTarget, "the stealth connection closed");
  }
}

asio::awaitable<void> drive(std::shared_ptr<State> state, std::shared_ptr<Task> task,
                            base::OneShotReceiver<void> stop) {
  // Otherwise a cancellation would throw out of a later co_await and skip the closing steps and
  // finish.
  co_await asio::this_coro::throw_if_cancelled(false);
  Outcome outcome;
  if (auto raised = raise_receive_buffer(state->udp); !raised) {
    outcome.error = std::move(raised.error());
  } else {
    std::error_code ignored;
    state->udp.non_blocking(true, ignored);
    state->start = state->clock.now();
    auto [pong_sender, pong_receiver] = base::make_queue<Bytes>(kPongQueue);
    auto [close, close_receiver] = base::make_one_shot<void>();
    auto [ended, ended_receiver] = base::make_one_shot<Result<ReadEnd, Error>>();
    auto [drained, drained_receiver] = base::make_one_shot<Result<void, Error>>();
    auto [writer_done, writer_receiver] = base::make_one_shot<Result<void, Error>>();
    // The reader reports twice: ended when it stops relaying, drained when it stops reading. After
    // a peer's close frame it reads on to the stream's end, so the two can lie apart.
    spawn_part(*state, detail::from_stream(state, std::move(pong_sender), std::move(ended)),
               std::move(drained));
    spawn_part(*state,
               detail::to_stream(state, std::move(close_receiver), std::move(pong_receiver)),
               std::move(writer_done));
    outcome = co_await run_until(*state, ended_receiver, writer_receiver, stop);
    if (outcome.close_phase) {
      co_await close_phase(*state, std::move(close), writer_receiver, drained_receiver);
    }
  }
  // Set before the sockets close, so that a reader woken by the closing finds it and leaves its
  // loop.
  state->over = true;
  std::error_code ignored;
  state->stream().next_layer().close(ignored);
  state->udp_wait.emit(asio::cancellation_type::all);
  state->udp.close(ignored);
  log_outcome(outcome);
  // Comes last, so whoever sees the task finished can rely on both sockets having been closed.
  task->finish(outcome.ending);
}

}  // namespace

std::shared_ptr<const Task> spawn(const asio::any_io_executor& executor, Connection connection,
                                  asio::ip::udp::socket udp, base::OneShotReceiver<void> stop,
                                  base::Clock& clock, Options options) {
  auto task = std::make_shared<Task>();
  auto state = std::make_shared<State>(asio::make_strand(executor), std::move(connection),
                                       std::move(udp), clock, options);
  // Copied first because the order in which call arguments are evaluated is not fixed: state could
  // already be moved from when its strand is read.
  const auto strand = state->strand;
  asio::co_spawn(strand, drive(std::move(state), task, std::move(stop)), asio::detached);
  return task;
}

}  // namespace qv::stealth::session
