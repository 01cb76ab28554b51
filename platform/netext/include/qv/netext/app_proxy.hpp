#pragma once

// The transparent proxy's view of the app traffic it is handed: flows with their remote
// endpoint and the app behind them, and the outgoing connections a proxy relays them over.
//
// Threads: a flow's completions come on the system's threads, never inside the call that
// started them; an outgoing connection calls back only on the executor it was started on.
// Every call may be made from any thread.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/unique_fd.hpp"

namespace qv::netext {

// What failed on a flow or a connection: the system's error number and its text.
struct NetworkError {
  int code = 0;
  std::string message;
  friend bool operator==(const NetworkError&, const NetworkError&) = default;
};

// An endpoint named by host (a name or an address text) and port text.
struct HostEndpoint {
  std::string hostname;
  std::string port;
  friend bool operator==(const HostEndpoint&, const HostEndpoint&) = default;
};

// Names one run of one process: its pid and its start time (clock ticks after boot, as
// /proc/<pid>/stat gives it), so a pid used again by another process names another token.
struct AuditToken {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  // Twelve bytes: the pid, then the start time, both little-endian.
  std::vector<std::uint8_t> bytes() const;
  friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

// The app behind a flow: its signing identifier (the path of its executable) and its token;
// both empty when the app could not be found.
struct FlowMetaData {
  std::string sourceAppSigningIdentifier;
  std::optional<AuditToken> sourceAppAuditToken;
};

using FlowCompletion = std::function<void(std::optional<NetworkError>)>;

class AppProxyFlow {
 public:
  virtual ~AppProxyFlow() = default;

  virtual FlowMetaData metaData() const = 0;
  // The name the app asked for, when the system knows it.
  virtual std::optional<std::string> remoteHostname() const = 0;

  // Opens the app's side; data flows only after a successful open.
  virtual void open(FlowCompletion completion) = 0;
  // Ends reading from the app, or writing to it, with the error the app then sees (none: a
  // clean end).
  virtual void closeRead(std::optional<NetworkError> error) = 0;
  virtual void closeWrite(std::optional<NetworkError> error) = 0;
};

class TcpFlow : public AppProxyFlow {
 public:
  // Data, or an error; empty data: the app has closed its sending side.
  using ReadCompletion =
      std::function<void(std::vector<std::uint8_t> data, std::optional<NetworkError> error)>;

  // The app's destination; none when it is not a host endpoint.
  virtual std::optional<HostEndpoint> remoteEndpoint() const = 0;
  virtual void read(ReadCompletion completion) = 0;
  virtual void write(std::vector<std::uint8_t> data, FlowCompletion completion) = 0;
  // A duplicate of the flow's kernel socket, so a relay can move its bytes inside the kernel
  // (reads and writes are then not used); none when the flow is not a socket of this system.
  virtual std::optional<base::UniqueFd> duplicateSocket() { return std::nullopt; }
};

class UdpFlow : public AppProxyFlow {
 public:
  // Datagrams with the endpoint each was sent to (none: not a host endpoint), or an error;
  // nothing or an empty list: the app has closed the flow.
  using ReadCompletion =
      std::function<void(std::optional<std::vector<std::vector<std::uint8_t>>> datagrams,
                         std::optional<std::vector<std::optional<HostEndpoint>>> endpoints,
                         std::optional<NetworkError> error)>;

  virtual void readDatagrams(ReadCompletion completion) = 0;
  // Each datagram reaches the app as sent by the endpoint at the same position.
  virtual void writeDatagrams(std::vector<std::vector<std::uint8_t>> datagrams,
                              std::vector<HostEndpoint> sentBy, FlowCompletion completion) = 0;
};

enum class ConnectionState { Setup, Waiting, Preparing, Ready, Failed, Cancelled };
enum class Transport { Tcp, Udp };

// An outgoing TCP or UDP connection of the proxy to a host and port, from a socket carrying
// the extension's mark, so it goes around the tunnel and the interception.
class OutgoingConnection {
 public:
  using StateHandler = std::function<void(ConnectionState, std::optional<NetworkError>)>;
  // Data (possibly empty), whether it ends the stream (TCP) or is a whole message (UDP), and
  // the error of the receive.
  using ReceiveCompletion = std::function<void(std::vector<std::uint8_t> data, bool complete,
                                               std::optional<NetworkError> error)>;

  virtual ~OutgoingConnection() = default;

  // An empty handler removes the handler; no state is reported after that.
  virtual void setStateHandler(StateHandler handler) = 0;
  // Connects; every handler and completion runs on `queue` from then on.
  virtual void start(asio::any_io_executor queue) = 0;
  // Sends `content` as one message; `final` ends the sending side after it (TCP).
  virtual void send(std::vector<std::uint8_t> content, bool final, FlowCompletion completion) = 0;
  // TCP: between `minimum` and `maximum` bytes; UDP: one datagram.
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
  // Closes the socket; reports Cancelled once.
  virtual void cancel() = 0;
  // A duplicate of the connected TCP socket, once ready, for a relay that moves the bytes inside
  // the kernel; none for UDP or when not ready. Call it on the connection's queue.
  virtual std::optional<base::UniqueFd> duplicateSocket() { return std::nullopt; }
};

}  // namespace qv::netext
