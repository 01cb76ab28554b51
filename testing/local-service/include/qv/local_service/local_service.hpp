#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/local_service/browser_exits.hpp"
#include "qv/local_service/offer_config.hpp"
#include "qv/local_service/openvpn_variants.hpp"
#include "qv/local_service/speed_host.hpp"
#include "qv/local_service/stealth_server.hpp"
#include "qv/local_service/update_publisher.hpp"
#include "qv/local_service/website_sign_in.hpp"

namespace qv::local_service {

// One request as the local service received it.
struct RecordedRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw query text, without '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;  // empty for the speed-test host's "/up": only its length is kept
  std::uint64_t body_length = 0;
  int remote_port = 0;  // the client's port: requests of one connection share it
};

// An answer scripted by a test for the next request to one method and path.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang = false;                   // never answer (until the service stops)
  // After the delay, answer as the service's own logic does then (status, body and content
  // type above are not used): holds a real answer back while a test changes the service.
  bool own_answer = false;
};

// What "/api/mobile/messages" answers: the messages as raw JSON values, the audience and the
// latest release (a raw JSON value of "latestRelease"); absent keys are left out.
struct PublishedMessages {
  std::vector<std::string> messages = {};
  std::optional<std::string> audience = {};
  std::optional<std::string> latest_release = {};
};

// A device on a seeded user's account.
struct SeededDevice {
  std::string id, name;
  std::string last_seen;  // RFC 3339 or ""
};

// An account a test puts into the service before signing in.
struct SeededUser {
  std::string email{};
  std::string password{};  // "" = none: password sign-in is refused
  std::string name{};
  std::string plan = "free";
  int device_limit = 5;
  std::vector<SeededDevice> devices{};
  bool terms_accepted = true;  // false: the next sign-in asks for the terms ("needs_terms")
};

// The plan "/api/user/profile-data" shows for an account (its "subscription").
struct ProfilePlan {
  std::string plan_name = "Plus";
  std::string plan_code = "plus";
  std::string status = "active";
  std::optional<std::string> current_period_end = "2027-01-31T00:00:00Z";  // none: key left out
  int days_remaining = 30;
};

// The account side's limits.
struct AccountSettings {
  std::chrono::seconds code_lifetime{600};    // an e-mail code is refused as expired after this
  std::chrono::seconds resend_wait{30};       // "resendAfterSeconds"
  int code_attempts = 5;                      // wrong codes a flow takes before it ends
  std::chrono::seconds ticket_lifetime{900};  // sign-up and device tickets
  std::chrono::seconds token_lifetime{std::chrono::hours(24 * 30)};  // "exp" of minted tokens
};

// The service's own WireGuard server: Debian's wireguard-go on an interface of its own, with the
// service's key pair, admitting every peer a connect call issues (allowed IPs: the issued
// internal_ip /32 and internal_ipv6 /128) until it is released. The offers name it only through
// the locations: their servers' address and `wireguard_port` must point at it.
struct WireGuardServerOptions {
  std::string interface;              // unique on the machine: its control socket is machine-wide
  std::uint16_t listen_port = 51820;  // on every address of the namespace
  std::string tunnel_address = "10.64.0.1/16";  // the server's address inside the tunnel
  std::uint32_t mtu = 1420;
};

// A name the service's DNS server answers.
struct DnsHost {
  std::string name;     // "internet.test"
  std::string address;  // "198.51.100.1"
};

// Debian's dnsmasq behind the tunnel, listening only on `address` (the offers' "dns") whenever
// an interface has it (the tunnel's server address does), answering `hosts` and refusing every
// other name.
struct DnsServerOptions {
  std::string address = "10.64.0.1";
  std::vector<DnsHost> hosts;
};

// The service's Tessline server (StealthServer), forwarding to the WireGuard server. Its
// certificate, for `host_name`, comes from the service's CA; it admits tickets the service
// signed for `node`. Offers name it through their servers' `stealth`.
struct StealthServerSettings {
  std::string address;       // where it listens: an address of its own, e.g. "10.99.0.5"
  std::uint16_t port = 443;  // 0 picks a free one
  std::string host_name = "edge.quorvel.test";
  std::string path = "/ws";
  std::string node = "local-1";
};

// Debian's openvpn 2.6 servers, one per port, listening on `address` (which must exist in the
// namespace): topology subnet in 10.65.x.0/24 pools, redirect-gateway def1 and `dns` pushed,
// tun-mtu `mtu`. While they run, every OpenVPN offer whose "tls_crypt_v2" is not set carries a
// client key made for that connect.
struct OpenVpnServerOptions {
  std::string address;
  std::vector<std::uint16_t> udp_ports{1194};
  std::vector<std::uint16_t> tcp_ports{1194, 443};
  std::string server_name = "local-1";  // the certificate's name: the offers' "server_name"
  std::string dns = "10.64.0.1";
  std::uint32_t mtu = 1420;
};

// A server certificate and its key (PKCS#8), both PEM.
struct ServerCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// The project's stand-in for the service's APIs: an HTTPS server on a test CA made at start.
// Thread-safe; requests are served on the server's own threads.
class LocalService {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;               // 0 picks a free port
    std::filesystem::path state_dir;      // CA, server key and certificate are written here
    std::vector<std::string> host_names;  // extra DNS names for the server certificate
    // What the VPN API offers; set_locations() replaces it while the service runs.
    std::vector<OfferLocation> locations{OfferLocation{}};
    // Real peers; they need root. The server, its address and dnsmasq are made in the network
    // namespace of the thread that calls start(), and logged in the state folder.
    std::optional<WireGuardServerOptions> wireguard;
    std::optional<DnsServerOptions> dns;  // only with `wireguard`
    // Forwards to the WireGuard server's port (51820 without `wireguard`).
    std::optional<StealthServerSettings> stealth_server;
    std::optional<OpenVpnServerOptions> openvpn;
    AccountSettings accounts{};
    // The browser API, device-code sign-in and the exits; each exit is started with the
    // service, in the network namespace of the thread that calls start().
    BrowserApiSettings browser{};
    // The speed-test host, on the same server for requests with its Host; its name is one of
    // the certificate's.
    SpeedHostSettings speed_host{};
    // The release key's private half (base64 of its 32 raw Ed25519 bytes) that published
    // updates are signed with; none: nothing can be published.
    std::optional<std::string> update_signing_key;
  };

  virtual ~LocalService() = default;

  static Result<std::unique_ptr<LocalService>, std::string> start(Options options);

  virtual std::uint16_t port() const = 0;
  // "https://127.0.0.1:<port>"; the host is the bind address unless that is a wildcard.
  virtual std::string base_url() const = 0;
  // PEM file of the CA that signed the server certificate.
  virtual std::filesystem::path ca_file() const = 0;
  // A fresh key and a server certificate from the same CA, for servers the caller runs.
  virtual Result<ServerCertificate, std::string> issue_certificate(
      const std::vector<std::string>& dns_names,
      const std::vector<std::string>& ip_addresses) const = 0;

  // Answers the next request to `method` and `path` with `answer` instead of the service's
  // own logic; several scripts for one path are used in order.
  virtual void script(const std::string& method, const std::string& path,
                      ScriptedAnswer answer) = 0;
  // Every request received so far, in order.
  virtual std::vector<RecordedRequest> requests() const = 0;
  virtual void clear_requests() = 0;
  // Waits until requests() holds at least `count` requests; false when `timeout` passed first.
  virtual bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const = 0;

  // Bearer tokens: until the first add_token() or the first token the account side mints,
  // every non-empty token is accepted; after it, only the added ones and the minted ones not
  // revoked. A revoked token is always refused. A missing or refused token is answered with
  // 401 and a "detail".
  virtual void add_token(std::string token) = 0;
  // Accounts: a seeded user signs in by e-mail code or password; an address not seeded signs
  // up. Tokens the account side mints are accepted by the VPN API until revoked, beside the
  // tokens of add_token().
  virtual void seed_user(SeededUser user) = 0;
  // The newest e-mail code sent to `email`, none when none was sent.
  virtual std::optional<std::string> mailbox_code(const std::string& email) const = 0;
  // Revokes every token minted for `email` (a session taken away).
  virtual void revoke_sessions(const std::string& email) = 0;
  // The plan the profile of `email` shows; none (the default): "subscription" is null.
  virtual void set_profile_plan(const std::string& email, std::optional<ProfilePlan> plan) = 0;
  // Removes the device that signed in with `fingerprint` from the account of `email`, as the
  // user does on the website: its tokens read {"deviceRemoved": true} at the device status and
  // are refused with "DEVICE_REVOKED" elsewhere. False when there is no such device.
  virtual bool remove_device(const std::string& email, const std::string& fingerprint) = 0;
  // Moves the clock of codes and tickets forward, so that tests see them expire without
  // waiting. Minted tokens keep the wall clock.
  virtual void advance_account_clock(std::chrono::seconds by) = 0;

  // Replaces the locations the VPN API offers; later offers use the new ones.
  virtual void set_locations(std::vector<OfferLocation> locations) = 0;
  // Peers and leases issued and not yet released, in the order they were issued.
  virtual std::vector<IssuedPeer> issued() const = 0;
  // The service's own WireGuard key pair (standard Base64), used by every server whose
  // `wireguard_public_key` is empty; made at start.
  virtual std::string wireguard_public_key() const = 0;
  virtual std::string wireguard_private_key() const = 0;
  // The public half of the service's Ed25519 ticket key (URL-safe base64 without padding, 43
  // characters), with which Tessline servers admit the tickets of its offers; made at start.
  virtual std::string stealth_public_key() const = 0;

  // Ends the WireGuard server as a failing server ends: its interface and address go, issued
  // peers stay issued and connect calls still answer. Nothing without Options::wireguard.
  virtual void stop_wireguard_server() = 0;
  // Starts it again with the same key, port and address and every peer issued and not released;
  // call it from a thread in the namespace the service started in. When it runs, it only gets
  // the peers again.
  virtual Result<void, std::string> start_wireguard_server() = 0;

  // The Tessline server; null without Options::stealth_server or while it is stopped.
  virtual StealthServer* stealth_server() = 0;
  // Ends the Tessline server as a killed server ends (connections closed without a close
  // frame); start_stealth_server starts it again with the same settings, from a thread in the
  // namespace the service started in.
  virtual void stop_stealth_server() = 0;
  virtual Result<void, std::string> start_stealth_server() = 0;

  // Starts one of the OpenVPN variant servers (Options::openvpn must be set) and gives its
  // port; a running one is left as it is. Call it from a thread in the namespace the service
  // started in. They end with the service.
  virtual Result<std::uint16_t, std::string> start_openvpn_variant(OpenVpnVariant variant) = 0;
  // The relay once start_openvpn_variant(OpenVpnVariant::Relay) has started it, else null.
  virtual OpenVpnRelay* openvpn_relay() = 0;
  // Kills the OpenVPN servers of Options::openvpn (SIGKILL, as a crashed server ends);
  // start_openvpn_servers starts them again with the same keys and configurations, from a
  // thread in the namespace the service started in, and returns once they have started.
  virtual void stop_openvpn_servers() = 0;
  virtual Result<void, std::string> start_openvpn_servers() = 0;

  // The speed-test host's controls and counters.
  virtual SpeedHost& speed_host() = 0;
  // The update host's published update.
  virtual UpdatePublisher& updates() = 0;
  // The website's sign-in pages and Google's endpoints: their scripts and the service's side of
  // browser sign-ins that they use.
  virtual WebsiteSignIn& website_sign_in() = 0;

  // Replaces what the in-app message check-in answers (at start: no messages).
  virtual void publish_messages(PublishedMessages published) = 0;

  // Device codes started and not yet collected by an approved poll.
  virtual std::vector<DeviceCodeView> device_codes() const = 0;
  // Approves, denies or expires a pending code, as the user on the approval page would (or its
  // lifetime would); false when no pending code has `user_code`.
  virtual bool decide_device_code(const std::string& user_code, DeviceCodeState state) = 0;
  // Every browser token stops being accepted.
  virtual void revoke_browser_tokens() = 0;
  // Leases open at the exits.
  virtual std::vector<LeaseView> leases() const = 0;
  // The exit with `id`; null when there is none.
  virtual ExitControl* exit(const std::string& id) = 0;
  // The port of the origin named `name`; 0 when there is none.
  virtual std::uint16_t origin_port(const std::string& name) const = 0;

  // A one-time browser sign-in code for the account `email`, bound to the PKCE `challenge`
  // (base64url SHA-256 of the verifier), as the website hands one to the app.
  virtual std::string issue_browser_code(std::string challenge, std::string email) = 0;
  // The phone's answer to the pending QR code `user_code` (as its page's approve and deny
  // forms, POST "/qr/<userCode>/approve" and "/deny", give it); false when none is pending.
  virtual bool approve_qr(const std::string& user_code, const std::string& email) = 0;
  virtual bool deny_qr(const std::string& user_code) = 0;

  // Stops serving: requests that hang or wait for a delay end with their connection closed
  // unanswered; then ends the DNS and WireGuard servers. Idempotent; the destructor stops too.
  virtual void stop() = 0;
};

}  // namespace qv::local_service
