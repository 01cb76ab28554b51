#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/queue.hpp"
#include "qv/stealth/error.hpp"
#include "qv/stealth/session.hpp"
#include "qv/stealth_proto/ws.hpp"

namespace qv::stealth::session::detail {

using Bytes = std::vector<std::uint8_t>;
using Strand = asio::strand<asio::any_io_executor>;

// 4 random bytes from the system's random source; a failure ends the session.
Result<std::uint32_t, Error> random_u32();

// What the session's reader, writer and driver share. They run on one strand, one at a time,
// so nothing here needs a lock.
struct State {
  State(Strand strand, Connection connection, asio::ip::udp::socket udp, base::Clock& clock,
        Options options)
      : strand(std::move(strand)),
        connection(std::move(connection)),
        udp(std::move(udp)),
        clock(clock),
        role(options.role),
        padding_random(std::move(options.padding_random)),
        engine(options.engine),
        start(clock.now()) {}

  TlsStream& stream() { return *connection.stream; }

  // Milliseconds since the start: the instant of the last datagram passed either way.
  void touch();
  // The time since the last datagram.
  base::Clock::Duration idle() const;

  // The masking key of a frame this side sends: a random one for the client, none for the
  // server; the server's frames are expected unmasked the other way round.
  Result<std::optional<stealth_proto::ws::MaskingKey>, Error> mask() const;
  bool expects_masked() const { return role == Role::server; }

  // A draw for the padding's interval or size: the injected source, else the system's.
  Result<std::uint32_t, Error> padding_draw() const;

  // One frame in a new buffer; `Session` with the wire error.
  Result<Bytes, Error> encode(std::uint8_t opcode, std::span<const std::uint8_t> payload) const;

  Strand strand;
  Connection connection;
  asio::ip::udp::socket udp;
  base::Clock& clock;
  const Role role;
  RandomSource padding_random;
  std::optional<asio::ip::udp::endpoint> engine;
  base::Clock::Instant start;
  std::uint64_t last_activity_ms = 0;
  bool closing = false;                // the close phase: the reader only drains
  bool over = false;                   // the session has ended: reader and writer stop at once
  asio::cancellation_signal udp_wait;  // the writer's readiness wait on `udp`
};

// The writer: datagrams of the engine, pongs and padding to the stream until `close` arrives,
// then a close frame and the end of its sending side.
asio::awaitable<Result<void, Error>> to_stream(std::shared_ptr<State> state,
                                               base::OneShotReceiver<void> close,
                                               base::QueueReceiver<Bytes> pongs);

// How the reader's relay ended when it did not fail.
enum class ReadEnd { peer_closed, stream_ended };

// The reader: frames of the stream, datagrams to the engine, pongs to the writer. Its relay's
// end goes to `ended`; it then drains the stream to its end (its result).
asio::awaitable<Result<void, Error>> from_stream(std::shared_ptr<State> state,
                                                 base::QueueSender<Bytes> pongs,
                                                 base::OneShotSender<Result<ReadEnd, Error>> ended);

}  // namespace qv::stealth::session::detail
