#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::local_service {

// How the Tessline server answers an acceptable upgrade request: as a Tessline server does, or,
// for tests of the client's refusals, otherwise.
enum class StealthAnswer {
  accept,       // the 101 of the upgrade, then the session
  status_200,   // "HTTP/1.1 200 OK"
  subprotocol,  // a 101 that names a subprotocol
  long_head,    // 4096 bytes without the head's empty line
  stall_tls,    // accepts TCP and never answers the TLS handshake
  // After the 101, before the session, for the next connection only (then `accept` again): a
  // frame the server sends.
  mask_frame,   // a masked binary frame (a server never masks), then the session
  close_frame,  // a close frame (1000); the client's answer is recorded and the connection ends
  ping,         // a ping with kStealthPingPayload; the client's pong is recorded, then the session
  // Pings as fast as the client takes them, until it goes away; no session.
  ping_flood,
};

inline constexpr std::string_view kStealthPingPayload = "quorvel-ping";

// The service's Tessline server: TLS on its own address and port with a certificate of the
// service's CA, the upgrade checked against its path, the service's ticket keys and its node
// name, then one session in server role per connection, whose datagrams go to the WireGuard
// server from a UDP socket of the session's own. Refused requests are answered 403.
// Runs its own thread; thread-safe.
class StealthServer {
 public:
  struct Options {
    std::string address;          // the address to listen on, e.g. "10.99.0.5"
    std::uint16_t port = 443;     // 0 picks a free one
    std::string certificate_pem;  // for the host name the offers present
    std::string key_pem;
    std::string path = "/";
    std::string node;                                // the node name tickets must carry
    std::vector<std::array<std::uint8_t, 32>> keys;  // Ed25519 public keys of ticket issuers
    std::string wireguard_address = "127.0.0.1";     // where the WireGuard server listens
    std::uint16_t wireguard_port = 51820;
  };

  // Listens at once; the thread that calls start decides the network namespace.
  static Result<std::unique_ptr<StealthServer>, std::string> start(Options options);
  virtual ~StealthServer() = default;

  // The port it listens on.
  virtual std::uint16_t port() const = 0;

  virtual void set_answer(StealthAnswer answer) = 0;
  // Connections accepted, requests refused, and sessions that ended with the client's close
  // frame.
  virtual std::size_t accepted() const = 0;
  virtual std::size_t refused() const = 0;
  virtual std::size_t closed_by_client() const = 0;
  // Sessions still running.
  virtual std::size_t running() const = 0;
  // The payloads of the clients' answers to `close_frame` and `ping`, in arrival order.
  virtual std::vector<std::vector<std::uint8_t>> close_answers() const = 0;
  virtual std::vector<std::vector<std::uint8_t>> pongs() const = 0;
  // Bytes of pings written by `ping_flood` so far.
  virtual std::uint64_t flooded() const = 0;

  // Ends as a killed server ends: the listener and every connection closed at once, without a
  // close frame. Idempotent; the destructor stops too.
  virtual void stop() = 0;
};

}  // namespace qv::local_service
