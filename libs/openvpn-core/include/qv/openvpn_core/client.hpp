#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The client API of the OpenVPN client protocol library: a client class whose tun-builder,
// event, clock-tick, socket-protect and stop operations the embedder overrides, its
// configuration record, and the connect that runs one session on the caller's thread.
namespace qv::openvpn_core {

// The stop object of a session. The running connect registers its handlers; stop() calls them
// once, on the calling thread, and every handler registered afterwards at once. Thread-safe.
class Stop {
 public:
  void stop();
  bool stopped() const;
  // A handler that ends the session; it must be quick and must not call back into the Stop.
  void on_stop(std::function<void()> handler);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::function<void()>> handlers_;
};

// What the embedder sets of a session; every other behaviour is the library's.
struct Config {
  std::string content;                // the whole profile text
  int conn_timeout = 0;               // seconds the session may spend connecting; 0: no limit
  bool tun_persist = false;           // keep the tunnel across reconnections
  bool google_dns_fallback = false;   // add public DNS servers when the server pushes none
  bool retry_on_auth_failed = false;  // reconnect after a failed authentication
  int ssl_debug_level = 0;
  std::string allow_unused_addr_families = "yes";  // "no": block a family without addresses
  std::string compression_mode = "no";
  int clock_tick_ms = 0;  // how often clock_tick is called; 0: never
};

struct EvalConfig {
  bool error = false;
  std::string message;
};

struct Status {
  bool error = false;
  std::string status;   // a short name of the failure
  std::string message;  // its text
};

struct Event {
  bool error = false;
  bool fatal = false;
  std::string name;
  std::string info;
};

struct LogInfo {
  std::string text;
};

// An accounting event of the server ("AUTH_PENDING" and the like).
struct AppCustomControlMessageEvent {
  std::string protocol;
  std::string payload;
};

struct ConnectionInfo {
  bool defined = false;
  std::string vpn_ip4;
  std::string server_ip;
  std::string server_port;
  std::string server_proto;  // "UDPv4", "TCPv6", ...
};

struct TransportStats {
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::int64_t packets_in = 0;
  std::int64_t packets_out = 0;
  // Time since the last packet was received, in 1/1024 seconds; -1 when none was.
  std::int64_t last_packet_received = -1;
};

// A request for a certificate or signature held outside the profile; the embedder marks it
// failed when it holds none.
struct ExternalPkiRequest {
  std::string alias;
  std::string data;
  bool error = false;
  std::string error_text;
};

enum class DnsTransport : std::uint8_t { Plain, Https, Tls };

struct DnsAddress {
  std::string address;
  unsigned port = 0;  // 0: the transport's default
};

struct DnsServer {
  std::vector<DnsAddress> addresses;
  DnsTransport transport = DnsTransport::Plain;
};

// The pushed DNS servers by priority, lowest first.
struct DnsOptions {
  std::map<int, DnsServer> servers;
};

// The address families of set_allow_family.
inline constexpr int kFamilyIpv4 = 2;
inline constexpr int kFamilyIpv6 = 10;

// The error counters the library keeps, in its order: kErrorNames[i] counts errors of kind i.
inline constexpr std::string_view kErrorNames[] = {
    "NETWORK_RECV_ERROR",
    "NETWORK_EOF_ERROR",
    "NETWORK_SEND_ERROR",
    "NETWORK_UNAVAILABLE",
    "DECRYPT_ERROR",
    "HMAC_ERROR",
    "REPLAY_ERROR",
    "BUFFER_ERROR",
    "CC_ERROR",
    "BAD_SRC_ADDR",
    "COMPRESS_ERROR",
    "RESOLVE_ERROR",
    "SOCKET_PROTECT_ERROR",
    "TUN_READ_ERROR",
    "TUN_WRITE_ERROR",
    "TUN_FRAMING_ERROR",
    "TUN_SETUP_FAILED",
    "TUN_IFACE_CREATE",
    "TUN_IFACE_DISABLED",
    "TUN_ERROR",
    "TAP_NOT_SUPPORTED",
    "REROUTE_GW_NO_DNS",
    "TRANSPORT_ERROR",
    "TCP_OVERFLOW",
    "TCP_SIZE_ERROR",
    "TCP_CONNECT_ERROR",
    "UDP_CONNECT_ERROR",
    "SSL_ERROR",
    "SSL_PARTIAL_WRITE",
    "ENCAPSULATION_ERROR",
    "EPKI_CERT_ERROR",
    "EPKI_SIGN_ERROR",
    "HANDSHAKE_TIMEOUT",
    "KEEPALIVE_TIMEOUT",
    "INACTIVE_TIMEOUT",
    "CONNECTION_TIMEOUT",
    "PRIMARY_EXPIRE",
    "TLS_VERSION_MIN",
    "TLS_AUTH_FAIL",
    "TLS_CRYPT_META_FAIL",
    "CERT_VERIFY_FAIL",
    "TLS_ERROR",
    "PEM_PASSWORD_FAIL",
    "AUTH_FAILED",
    "CLIENT_HALT",
    "CLIENT_RESTART",
    "TUN_HALT",
    "RELAY",
    "RELAY_ERROR",
    "N_PAUSE",
    "N_RECONNECT",
    "N_KEY_LIMIT_RENEG",
    "KEY_STATE_ERROR",
    "PROXY_ERROR",
    "PROXY_NEED_CREDS",
    "CORE_ERROR",
};
inline constexpr std::size_t kErrorCount = std::size(kErrorNames);

class Protocol;

// One client session. Subclasses override the tun-builder operations (false fails the tunnel's
// set-up) and the notifications; the library calls all of them on the thread that runs
// connect(). transport_stats() and the stop object may be used from any thread.
class Client {
 public:
  Client();
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Tun builder: the tunnel the server pushes, collected operation by operation and then
  // established. The defaults refuse.
  virtual bool tun_builder_new() { return false; }
  virtual bool tun_builder_set_remote_address(const std::string& address, bool ipv6);
  virtual bool tun_builder_add_address(const std::string& address, int prefix_length,
                                       const std::string& gateway, bool ipv6, bool net30);
  virtual bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned flags);
  virtual bool tun_builder_add_route(const std::string& address, int prefix_length, int metric,
                                     bool ipv6);
  virtual bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric,
                                         bool ipv6);
  virtual bool tun_builder_set_dns_options(const DnsOptions& options);
  virtual bool tun_builder_set_mtu(int mtu);
  virtual bool tun_builder_set_session_name(const std::string& name);
  virtual bool tun_builder_set_allow_family(int family, bool allow);
  // The tunnel's descriptor, negative when it could not be set up.
  virtual int tun_builder_establish() { return -1; }
  virtual bool tun_builder_persist() { return true; }

  // Keeps a socket to the server out of the tunnel; false fails the connection.
  virtual bool socket_protect(int socket, const std::string& remote, bool ipv6);
  virtual bool pause_on_connection_timeout() = 0;
  virtual void event(const Event& event) = 0;
  virtual void acc_event(const AppCustomControlMessageEvent& event) = 0;
  virtual void log(const LogInfo& line) = 0;
  virtual void external_pki_cert_request(ExternalPkiRequest& request) = 0;
  virtual void external_pki_sign_request(ExternalPkiRequest& request) = 0;
  // Called every Config::clock_tick_ms on the session's thread while connect() runs.
  virtual void clock_tick() {}
  // The stop object the running connect registers its handlers on; none by default.
  virtual Stop* get_async_stop() { return nullptr; }

  // Reads the profile into the session; an error tells why it was refused.
  EvalConfig eval_config(const Config& config);
  // Runs the session on the calling thread until it ends.
  Status connect();
  ConnectionInfo connection_info();
  TransportStats transport_stats() const;
  std::int64_t stats_value(std::size_t index) const;

 private:
  std::unique_ptr<Protocol> protocol_;
};

}  // namespace qv::openvpn_core
