#pragma once

// The relays of the split proxy: a TCPRelay carries one TCP flow over one outgoing TCP
// connection; a UDPRelay carries one UDP flow over one outgoing UDP connection per remote
// endpoint. Both live on the proxy's serial relay queue, end exactly once and then call their
// finish action with themselves.
//
// A TCPRelay whose flow and connection are both kernel sockets splices them into each other
// (the bytes never enter the process); otherwise it reads and writes through the flow.
//
// Threads: every step runs on `queue` (an executor that runs one handler at a time); the
// flows' completions are posted onto it before they touch the relay.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/netext/app_proxy.hpp"
#include "qv/netext/socket_splice.hpp"
#include "qv/tunnel_extension/tunnel_settings.hpp"

namespace qv::tunnel_extension {

// What the proxy's registry holds. The registry (or whoever made the relay) keeps it alive:
// the flow and the connection hold their completions to it weakly, so a relay dropped
// without an end frees everything it holds.
class Relay {
 public:
  using Finished = std::function<void(const Relay*)>;
  virtual ~Relay() = default;
  // Ends the relay on its queue as if both sides had ended without an error.
  virtual void stop() = 0;
};

class TCPRelay final : public Relay, public std::enable_shared_from_this<TCPRelay> {
 public:
  static constexpr std::size_t kMaxReceive = 65536;

  TCPRelay(std::shared_ptr<netext::TcpFlow> flow,
           std::shared_ptr<netext::OutgoingConnection> connection, asio::any_io_executor queue,
           Finished finished);

  // Sets the connection's state handler to this relay and starts the connection on `queue`.
  void start();
  void stop() override;

 private:
  void stateChanged(netext::ConnectionState state, std::optional<netext::NetworkError> error);
  void opened(std::optional<netext::NetworkError> error);
  // Splices the flow's socket and the connection's when both are kernel sockets.
  bool splice();
  void spliceEnded(netext::SocketSplice::Direction direction,
                   std::optional<netext::NetworkError> error);
  void fromApp();
  void fromRemote();
  void closeIfDone();
  void close(std::optional<netext::NetworkError> error);
  // Runs `step` on the queue with this relay kept alive.
  void onQueue(std::function<void(TCPRelay&)> step);
  // The same from a completion, when the relay still exists.
  static void later(const std::weak_ptr<TCPRelay>& weak, std::function<void(TCPRelay&)> step);

  std::shared_ptr<netext::TcpFlow> flow;
  std::shared_ptr<netext::OutgoingConnection> connection;
  asio::any_io_executor queue;
  Finished finished;
  std::shared_ptr<netext::SocketSplice> spliced;
  bool isOpened = false;
  bool closed = false;
  bool appDone = false;
  bool remoteDone = false;
};

class UDPRelay final : public Relay, public std::enable_shared_from_this<UDPRelay> {
 public:
  using Connect = std::function<std::shared_ptr<netext::OutgoingConnection>(
      netext::Transport, const netext::HostEndpoint&)>;

  // A relay ends once no datagram went either way for longer than this; the check first
  // runs that long after the flow opened, then every `kIdleCheck`.
  static constexpr auto kIdleLimit = std::chrono::seconds(60);
  static constexpr auto kIdleCheck = std::chrono::seconds(15);
  // Connections to distinct endpoints at once; a datagram to one more is dropped.
  static constexpr std::size_t kMaxConnections = 64;

  UDPRelay(std::shared_ptr<netext::UdpFlow> flow, std::vector<Cidr> inside,
           asio::any_io_executor queue, base::Clock& clock, Connect connect, Finished finished);

  // Opens the flow, then relays.
  void start();
  void stop() override;

 private:
  void opened(std::optional<netext::NetworkError> error);
  void armTimer(base::Clock::Instant due);
  void idleCheck();
  void fromApp();
  std::shared_ptr<netext::OutgoingConnection> connection(const netext::HostEndpoint& endpoint);
  void receive(const std::shared_ptr<netext::OutgoingConnection>& connection,
               const netext::HostEndpoint& endpoint);
  void close(std::optional<netext::NetworkError> error);
  void onQueue(std::function<void(UDPRelay&)> step);
  static void later(const std::weak_ptr<UDPRelay>& weak, std::function<void(UDPRelay&)> step);

  std::shared_ptr<netext::UdpFlow> flow;
  std::vector<Cidr> inside;
  asio::any_io_executor queue;
  base::Clock& clock;
  Connect connect;
  Finished finished;
  std::map<std::string, std::shared_ptr<netext::OutgoingConnection>> connections;
  base::Clock::Instant lastActivity;
  bool closed = false;
  bool droppedOverLimit = false;
  base::Alarm timer;
};

}  // namespace qv::tunnel_extension
