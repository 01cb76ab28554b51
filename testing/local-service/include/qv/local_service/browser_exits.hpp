#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the local service's browser API offers: its catalogue of exits and the lease servers
// behind them, and how tests drive device-code sign-in and the exits.
namespace qv::local_service {

struct ExitLeasePolicy {
  std::int64_t version = 1;
  std::int64_t authorizationSeconds = 600;
  std::int64_t renewAfterSeconds = 480;
};

// The one credential an exit run by another program accepts.
struct FixedCredential {
  std::string username;
  std::string password;
};

// One exit: an HTTP/2 server (ALPN "h2" only) with a certificate for `host_name` from the
// service's CA, listening on `address` at every port of `modes`.
struct BrowserExitOptions {
  std::string id = "exit-1";
  std::string country = "DE";
  std::string city = "Frankfurt";
  std::string code = "de";
  std::string host_name = "exit-1.quorvel.test";
  std::string address = "127.0.0.1";
  // Filter mode number -> port (0 picks a free one); the catalogue names each under "modes",
  // and the server's own `port` is that of the first.
  std::map<std::int64_t, std::uint16_t> modes{{1, 0}};
  std::optional<ExitLeasePolicy> lease = ExitLeasePolicy{};
  bool available = true;
  std::optional<bool> lab;
  std::string probe_url = "https://probe.quorvel.test/generate_204";
  std::optional<std::string> egress_ip;
  // CONNECT targets by name (name -> address); a target given as an address is dialled as it
  // is. Tunnels leave from `egress_address` when set.
  std::map<std::string, std::string> hosts;
  std::string egress_address;
  // Served by a program the caller runs (Debian's nghttpx in front of tinyproxy) at `address`
  // and the ports of `modes`: the service only lists it and answers its credential calls with
  // this credential, the one that program accepts. Only for an exit without a lease.
  std::optional<FixedCredential> external;
};

// A web origin behind the exits, with a certificate for `name` from the service's CA when
// `tls`. Every path answers "ip=" and the client's address, or, with `fixture_node`, the lab
// fixture record {"node", "fixture": true, "ip"}; "/alt-svc" adds an Alt-Svc header that
// offers HTTP/3 on the origin's port (nothing answers it); "/large?bytes=N" answers N bytes
// (at most 16 GiB, sent as the client takes them).
struct OriginOptions {
  std::string name = "probe.origin.test";
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  bool tls = true;
  std::optional<std::string> fixture_node;
};

struct BrowserApiSettings {
  std::vector<BrowserExitOptions> exits;
  std::vector<OriginOptions> origins;
  // Lifetime of a credential for an exit without a lease policy.
  std::chrono::seconds credential_lifetime{600};
  std::chrono::seconds device_code_lifetime{600};
  std::int64_t poll_interval = 1;
  // The account every approved device code signs in to; also the minimal password sign-in.
  std::string email = "browser@quorvel.test";
  std::string password = "browser-password";
  std::string name = "Browser User";
  std::string plan = "premium";
  std::optional<bool> lab;
};

enum class DeviceCodeState { pending, approved, denied, expired };

struct DeviceCodeView {
  std::string user_code;
  std::string device_key_thumbprint;
  std::string device_fingerprint;
  DeviceCodeState state = DeviceCodeState::pending;
};

// A lease open at an exit.
struct LeaseView {
  std::string exit_id;
  std::string session;
  double expires_at = 0;  // milliseconds since 1970
};

// How an exit answers its next lease calls, beside its own logic.
struct ExitScript {
  // Answer 421 to this many of the next calls that arrive on a connection that already
  // carried a request.
  int misdirected_on_reused = 0;
  // Answer this status (409, 500, ...) to this many of the next calls.
  int status = 0;
  int status_count = 0;
  // CONNECT faults: answer this status (407, 403) instead of dialling; never answer; reset a
  // tunnel (RST_STREAM) or send GOAWAY once a tunnel has passed this many bytes to the client;
  // stop reading what clients send (their windows close).
  int connect_status = 0;
  bool connect_unanswered = false;
  std::size_t reset_after_bytes = 0;
  std::size_t goaway_after_bytes = 0;
  bool stop_reading = false;
  // Protocol faults on a CONNECT the exit accepts: response headers over 64 KiB; a
  // PUSH_PROMISE after the answer; DATA past the client's stream window (ignoring flow
  // control).
  bool huge_headers = false;
  bool push_promise = false;
  bool overrun_window = false;
  // TLS faults of new connections: TLS 1.1 at most; a handshake that agrees on no ALPN
  // protocol, so not on "h2".
  bool tls11_only = false;
  bool alpn_without_h2 = false;
};

// One lease call as an exit received it.
struct ExitCall {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names, pseudo-headers included
  std::uint64_t connection = 0;                // the exit's count of the connection it came on
  int status = 0;                              // what it was answered
};

// Test control of one exit. Thread-safe.
class ExitControl {
 public:
  virtual ~ExitControl() = default;
  // TCP connections accepted since start.
  virtual std::uint64_t connections() const = 0;
  virtual std::vector<ExitCall> calls() const = 0;
  virtual void script(ExitScript script) = 0;
  // Down: the listeners close and every connection is cut; up: they listen again on the same
  // ports.
  virtual void set_down(bool down) = 0;
  // The port serving `mode`.
  virtual std::uint16_t port(std::int64_t mode) const = 0;
  // A credential for `mode` (JSON, as the credential call answers) when the exit has no lease
  // policy, for tests that need no sign-in; empty otherwise.
  virtual std::string unleased_credential(std::int64_t mode) = 0;
  // How often a tunnel had bytes for a client whose window was closed.
  virtual std::uint64_t window_stalls() const = 0;
};

}  // namespace qv::local_service
