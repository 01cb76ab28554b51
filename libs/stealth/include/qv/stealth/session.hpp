#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"

// The relay of one Tessline connection after its upgrade: datagrams between a UDP socket and
// WebSocket binary messages over TLS, pings answered, padding sent at random intervals, an idle
// end after 180 s without datagrams, and a close frame at the end. Both ends run it: the client
// masks every frame it sends and expects unmasked frames; the server the other way round.
namespace qv::stealth::session {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

enum class Role { client, server };

// A TLS connection whose upgrade is done; the context is kept for the stream's life.
struct Connection {
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<TlsStream> stream;
};

inline constexpr std::chrono::seconds kIdleLimit{180};
inline constexpr std::chrono::seconds kWatchdogPeriod{5};
inline constexpr std::chrono::seconds kCloseBound{2};
inline constexpr std::chrono::milliseconds kReceivePause{10};
inline constexpr int kReceiveBuffer = 1 << 20;

// How a session ended.
enum class Ending {
  running,       // not yet
  peer_closed,   // a close frame from the peer
  stream_ended,  // the peer's end of the stream without a close frame
  idle,          // the watchdog
  stopped,       // the owner's stop
  failed,        // a wire, TLS or socket error (logged)
};

// The observable side of a session task. Thread-safe.
class Task {
 public:
  bool finished() const { return ending_.load() != Ending::running; }
  Ending ending() const { return ending_.load(); }

  void finish(Ending ending) { ending_.store(ending); }

 private:
  std::atomic<Ending> ending_ = Ending::running;
};

// A source of unsigned 32-bit random numbers; empty when it has none to give.
using RandomSource = std::function<std::optional<std::uint32_t>()>;

struct Options {
  Role role = Role::client;
  // The engine's address when known from the start (the server's WireGuard server); else the
  // first acceptable datagram fixes it.
  std::optional<asio::ip::udp::endpoint> engine;
  // The draws of the padding's intervals and sizes; the system's random source when empty.
  // Masking keys always come from the system's source.
  RandomSource padding_random = {};
};

// Spawns the session on a strand of `executor`. It ends when the peer closes or the stream
// ends, on an error, when idle, or when `stop` gets a value or its sender is dropped; ending
// closes the UDP socket and the connection. The clock outlives the session.
std::shared_ptr<const Task> spawn(const asio::any_io_executor& executor, Connection connection,
                                  asio::ip::udp::socket udp, base::OneShotReceiver<void> stop,
                                  base::Clock& clock, Options options);

}  // namespace qv::stealth::session
