/*
 * Moves the traffic of app flows to and from outgoing connections. TCPRelay pairs one flow with
 * one connection: once the connection is ready it opens the flow, then splices the two sockets if
 * both can be duplicated, or copies each direction in a loop of callbacks. UDPRelay serves one
 * flow with a connection per endpoint, made when the first datagram for it arrives, and ends after
 * a time without traffic. Both do their work on the queue they are given and hold weak pointers in
 * callbacks. Both end in close(), which acts once and calls finished last.
 */
#include "qv/tunnel_extension/split_relays.hpp"

#include <algorithm>
#include <asio/post.hpp>

#include "qv/base/log.hpp"

namespace qv::tunnel_extension {
namespace {

using netext::ConnectionState;
using netext::NetworkError;

constexpr std::string_view kLog = "split";

}  // namespace

TCPRelay::TCPRelay(std::shared_ptr<netext::TcpFlow> flow,
                   std::shared_ptr<netext::OutgoingConnection> connection,
                   asio::any_io_executor queue, Finished finished)
    : flow(std::move(flow)),
      connection(std::move(connection)),
      queue(std::move(queue)),
      finished(std::move(finished)) {}

// The posted step holds a strong reference, so the relay outlives it even if the owner lets go
// meanwhile. shared_from_this() needs a shared_ptr owner, so this cannot be used from the
// constructor.
void TCPRelay::onQueue(std::function<void(TCPRelay&)> step) {
  asio::post(queue, [self = shared_from_this(), step = std::move(step)] { step(*self); });
}

// Brings a flow's callback onto the queue, where the relay's fields are used without a lock. A
// callback that comes after the relay is gone does nothing.
void TCPRelay::later(const std::weak_ptr<TCPRelay>& weak, std::function<void(TCPRelay&)> step) {
  if (auto self = weak.lock()) self->onQueue(std::move(step));
}

// The handler is set before the connection starts, so no early state is missed. It is weak because
// the relay owns the connection: a strong pointer stored there would keep both alive.
void TCPRelay::start() {
  // The connection calls back on the queue already.
  connection->setStateHandler(
      [weak = weak_from_this()](ConnectionState state, std::optional<NetworkError> error) {
        if (auto self = weak.lock()) self->stateChanged(state, std::move(error));
      });
  connection->start(queue);
}

// Only posts the close, so it may be called from another thread and returns before the relay has
// ended.
void TCPRelay::stop() {
  onQueue([](TCPRelay& relay) { relay.close(std::nullopt); });
}

void TCPRelay::stateChanged(ConnectionState state, std::optional<NetworkError> error) {
  switch (state) {
    case ConnectionState::Waiting:
      // Before the first Ready, waiting means the remote side cannot be reached now, so the app
      // gets the error instead of hanging. After that a waiting connection is left to recover.
      if (!isOpened) close(std::move(error));
      break;
    case ConnectionState::Failed:
      close(std::move(error));
      break;
    case ConnectionState::Ready:
      // Ready can come again after a wait, but the flow must be opened once.
      if (isOpened) break;
      isOpened = true;
      // The app's flow opens only when the remote side is connected, so a failed connection
      // reaches the app as a failure of its own flow.
      flow->open([weak = weak_from_this()](std::optional<NetworkError> error) {
        later(weak, [error](TCPRelay& relay) { relay.opened(error); });
      });
      break;
    case ConnectionState::Cancelled:
      if (!closed) close(std::nullopt);
      break;
    default:
      break;
  }
}

void TCPRelay::opened(std::optional<NetworkError> error) {
  if (error) {
    close(std::move(error));
    return;
  }
  // A running splice moves the bytes itself. The loops must not read as well, or the stream would
  // be divided between two readers.
  if (splice()) return;
  fromApp();
  fromRemote();
}

// Returns false with nothing started when either side has no socket to duplicate; the caller then
// falls back to copying.
bool TCPRelay::splice() {
  auto app = flow->duplicateSocket();
  if (!app) return false;
  auto remote = connection->duplicateSocket();
  if (!remote) return false;
  spliced = netext::start_socket_splice(
      std::move(*app), std::move(*remote), queue,
      [weak = weak_from_this()](netext::SocketSplice::Direction direction,
                                std::optional<NetworkError> error) {
        if (auto self = weak.lock()) self->spliceEnded(direction, std::move(error));
      });
  return true;
}

// Each direction ends by itself. If Up ends first, appDone is set and the relay stays open for the
// rest of the reply; when Down ends too, closeIfDone() closes it.
void TCPRelay::spliceEnded(netext::SocketSplice::Direction direction,
                           std::optional<NetworkError> error) {
  if (closed) return;
  if (error) {
    close(std::move(error));
    return;
  }
  // The splice has already shut down the other side's sending, as a final send or a
  // closeWrite would.
  (direction == netext::SocketSplice::Direction::Up ? appDone : remoteDone) = true;
  closeIfDone();
}

// One turn of the loop from app to remote. The next read starts only when the send has completed,
// so a slow remote side holds the app back instead of filling memory.
void TCPRelay::fromApp() {
  flow->read(
      [weak = weak_from_this()](std::vector<std::uint8_t> data, std::optional<NetworkError> error) {
        later(weak, [data = std::move(data), error](TCPRelay& relay) mutable {
          if (relay.closed) return;
          if (error) {
            relay.close(std::move(error));
          } else if (!data.empty()) {
            relay.connection->send(std::move(data), false,
                                   [weak = relay.weak_from_this()](std::optional<NetworkError> e) {
                                     auto self = weak.lock();
                                     if (!self || self->closed) return;
                                     if (e) {
                                       self->close(std::move(e));
                                     } else {
                                       self->fromApp();
                                     }
                                   });
          } else {
            // The app closed its side: the remote side sees the end of the stream.
            relay.connection->send({}, true, [weak = relay.weak_from_this()](auto) {
              auto self = weak.lock();
              if (!self) return;
              self->appDone = true;
              if (self->remoteDone && !self->closed) self->close(std::nullopt);
            });
          }
        });
      });
}

// The same loop the other way: it asks for at least one byte, and receives again only after the
// flow has taken the last piece.
void TCPRelay::fromRemote() {
  connection->receive(1, kMaxReceive,
                      [weak = weak_from_this()](std::vector<std::uint8_t> data, bool complete,
                                                std::optional<NetworkError> error) {
                        auto self = weak.lock();
                        if (!self || self->closed) return;
                        // Data is looked at before the end of the stream, because the last bytes
                        // may come together with it. The complete flag travels into the write's
                        // callback, so the app's side is closed only after those bytes are
                        // written.
                        if (!data.empty()) {
                          self->flow->write(std::move(data),
                                            [weak, complete](std::optional<NetworkError> error) {
                                              later(weak, [error, complete](TCPRelay& relay) {
                                                if (relay.closed) return;
                                                if (error) {
                                                  relay.close(error);
                                                } else if (complete) {
                                                  relay.flow->closeWrite(std::nullopt);
                                                  relay.remoteDone = true;
                                                  relay.closeIfDone();
                                                } else {
                                                  relay.fromRemote();
                                                }
                                              });
                                            });
                        } else if (complete) {
                          self->flow->closeWrite(std::nullopt);
                          self->remoteDone = true;
                          self->closeIfDone();
                        } else if (!error) {
                          self->fromRemote();
                        } else {
                          self->close(std::move(error));
                        }
                      });
}

void TCPRelay::closeIfDone() {
  if (appDone && remoteDone && !closed) close(std::nullopt);
}

// Must run on the queue. The flag is set before anything else, so a call that leads back here
// returns at once.
void TCPRelay::close(std::optional<NetworkError> error) {
  if (closed) return;
  closed = true;
  // Its duplicates go first, so that a reset of the flow's socket is its last close.
  if (spliced) spliced->stop();
  // The handler goes before the cancel, so the relay does not hear of its own cancellation.
  connection->setStateHandler(nullptr);
  connection->cancel();
  flow->closeRead(error);
  flow->closeWrite(error);
  // Last, because the owner may drop its reference in this call.
  finished(this);
}

// The inside ranges are those known when the flow was taken; later changes do not reach a running
// relay. Idle time counts from construction.
UDPRelay::UDPRelay(std::shared_ptr<netext::UdpFlow> flow, std::vector<Cidr> inside,
                   asio::any_io_executor queue, base::Clock& clock, Connect connect,
                   Finished finished)
    : flow(std::move(flow)),
      inside(std::move(inside)),
      queue(std::move(queue)),
      clock(clock),
      connect(std::move(connect)),
      finished(std::move(finished)),
      lastActivity(clock.now()) {}

void UDPRelay::onQueue(std::function<void(UDPRelay&)> step) {
  asio::post(queue, [self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void UDPRelay::later(const std::weak_ptr<UDPRelay>& weak, std::function<void(UDPRelay&)> step) {
  if (auto self = weak.lock()) self->onQueue(std::move(step));
}

// The flow opens at once, before there is a connection, because its endpoints are known only from
// its datagrams.
void UDPRelay::start() {
  flow->open([weak = weak_from_this()](std::optional<NetworkError> error) {
    later(weak, [error](UDPRelay& relay) { relay.opened(error); });
  });
}

void UDPRelay::stop() {
  onQueue([](UDPRelay& relay) { relay.close(std::nullopt); });
}

void UDPRelay::opened(std::optional<NetworkError> error) {
  if (error) {
    close(std::move(error));
    return;
  }
  armTimer(clock.now() + kIdleLimit);
  fromApp();
}

// Assigning timer replaces the earlier alarm. The check is posted rather than run in the alarm's
// callback, since idleCheck() and close() both replace the alarm that is firing.
void UDPRelay::armTimer(base::Clock::Instant due) {
  std::weak_ptr<UDPRelay> weak = shared_from_this();
  timer = clock.start_alarm(due, queue, [weak, queue = queue] {
    asio::post(queue, [weak] {
      if (auto self = weak.lock()) self->idleCheck();
    });
  });
}

void UDPRelay::idleCheck() {
  if (closed) return;
  // The first check comes kIdleLimit after opening and later ones every kIdleCheck, so a relay may
  // outlast the limit by about one check interval.
  if (clock.now() - lastActivity > kIdleLimit) {
    close(std::nullopt);
    return;
  }
  armTimer(clock.now() + kIdleCheck);
}

// Reads one batch at a time and asks for the next when the whole batch has been handed on. An
// absent or empty batch means the app has finished.
void UDPRelay::fromApp() {
  flow->readDatagrams([weak = weak_from_this()](auto datagrams, auto endpoints,
                                                std::optional<NetworkError> error) {
    later(weak, [datagrams = std::move(datagrams), endpoints = std::move(endpoints),
                 error](UDPRelay& relay) mutable {
      if (relay.closed) return;
      if (error) {
        relay.close(std::move(error));
        return;
      }
      if (!datagrams || !endpoints || datagrams->empty()) {
        relay.close(std::nullopt);
        return;
      }
      relay.lastActivity = relay.clock.now();
      // Datagrams and endpoints pair up by index. With 3 datagrams and 2 endpoints, the first two
      // are sent and the third is dropped.
      const std::size_t pairs = std::min(datagrams->size(), endpoints->size());
      for (std::size_t i = 0; i < pairs; ++i) {
        const auto& endpoint = (*endpoints)[i];
        if (!endpoint) continue;
        const bool to_tunnel = std::ranges::any_of(
            relay.inside, [&](const Cidr& range) { return range.contains(endpoint->hostname); });
        // The relay holds the whole flow, so a datagram for the tunnel's own ranges is dropped
        // here rather than sent outside the tunnel.
        if (to_tunnel) continue;
        if (auto connection = relay.connection(*endpoint)) {
          connection->send(std::move((*datagrams)[i]), true, [](auto) {});
        }
      }
      relay.fromApp();
    });
  });
}

// Finds or makes the connection for an endpoint, keyed as "host port". At the limit it returns
// null for new endpoints, while known ones keep working; the warning is logged once per relay.
std::shared_ptr<netext::OutgoingConnection> UDPRelay::connection(
    const netext::HostEndpoint& endpoint) {
  const std::string key = endpoint.hostname + " " + endpoint.port;
  if (auto it = connections.find(key); it != connections.end()) return it->second;
  if (connections.size() >= kMaxConnections) {
    if (!std::exchange(droppedOverLimit, true)) {
      base::log::warn(kLog, "a UDP flow reached {} endpoints; datagrams to more are dropped",
                      kMaxConnections);
    }
    return nullptr;
  }
  auto created = connect(netext::Transport::Udp, endpoint);
  // Stored before it starts, so a failure reported early finds an entry to remove.
  connections.emplace(key, created);
  std::weak_ptr<UDPRelay> weak = shared_from_this();
  created->setStateHandler([weak, key](ConnectionState state, std::optional<NetworkError>) {
    if (state != ConnectionState::Failed) return;
    auto self = weak.lock();
    if (!self) return;
    // The next datagram to this endpoint opens a new connection.
    if (auto it = self->connections.find(key); it != self->connections.end()) {
      it->second->setStateHandler(nullptr);
      it->second->cancel();
      self->connections.erase(it);
    }
  });
  created->start(queue);
  receive(created, endpoint);
  return created;
}

// A receive loop for one connection. The callback holds the connection weakly, as a strong pointer
// kept inside it would be a cycle; once the map drops the connection, the loop ends.
void UDPRelay::receive(const std::shared_ptr<netext::OutgoingConnection>& connection,
                       const netext::HostEndpoint& endpoint) {
  std::weak_ptr<netext::OutgoingConnection> weak_connection = connection;
  connection->receive(1, TCPRelay::kMaxReceive,
                      [weak = weak_from_this(), weak_connection, endpoint](
                          std::vector<std::uint8_t> data, bool, std::optional<NetworkError> error) {
                        auto self = weak.lock();
                        if (!self || self->closed) return;
                        if (!data.empty()) {
                          // Replies count as activity too, so a flow that only listens is not
                          // closed as idle.
                          self->lastActivity = self->clock.now();
                          self->flow->writeDatagrams({std::move(data)}, {endpoint}, [](auto) {});
                        }
                        if (error) return;
                        if (auto connection = weak_connection.lock())
                          self->receive(connection, endpoint);
                      });
}

void UDPRelay::close(std::optional<NetworkError> error) {
  if (closed) return;
  closed = true;
  timer = base::Alarm();
  for (auto& [key, connection] : connections) {
    // Cleared before the cancel, so no failure handler erases from the map while this loop walks
    // it.
    connection->setStateHandler(nullptr);
    connection->cancel();
  }
  connections.clear();
  flow->closeRead(error);
  flow->closeWrite(error);
  finished(this);
}

}  // namespace qv::tunnel_extension
