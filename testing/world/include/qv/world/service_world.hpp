#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/local_service/local_service.hpp"
#include "qv/world/command.hpp"
#include "qv/world/world.hpp"

// The whole system in a world: an "internet" namespace with the local service, its WireGuard
// server and the DNS server behind it, and a "machine" namespace where the product runs
// unchanged, as on a user's machine. Commands that `ip netns exec` runs in the machine (what
// Namespace::run, check and spawn do) see the machine's own /etc/hosts, /etc/resolv.conf and
// /etc/ssl: the product's built-in host names lead to the service, whose test CA they trust.
namespace qv::world {

// tcpdump on one interface, printing a line a packet (addresses and ports as numbers). Its
// process belongs to the world; use it while the world lives.
class PacketCapture {
 public:
  // Ends tcpdump and gives what it printed: its packet lines, then its summary.
  std::string stop();

 private:
  friend class ServiceWorld;
  explicit PacketCapture(Process* process) : process_(process) {}

  Process* process_;
};

class ServiceWorld {
 public:
  static constexpr std::string_view kInternetAddress = "10.99.0.1";  // the service listens here
  static constexpr std::string_view kMachineAddress = "10.99.0.2";
  // The service's OpenVPN servers listen here (UDP 1194, TCP 1194, TCP 443), on the internet end
  // of the link, apart from the API's TCP 443.
  static constexpr std::string_view kOpenVpnServerAddress = "10.99.0.4";
  // An address of the internet namespace (on its loopback) that stands for the internet.
  static constexpr std::string_view kTargetAddress = "198.51.100.1";
  // The name the DNS server behind the tunnel gives the target.
  static constexpr std::string_view kTargetName = "internet.test";
  static constexpr std::uint16_t kServicePort = 443;
  static constexpr std::uint16_t kWireGuardPort = 51820;
  static constexpr std::string_view kTunnelAddress = "10.64.0.1/16";
  static constexpr std::string_view kDnsAddress = "10.64.0.1";
  // The service's host names built into the product, and Google's OAuth hosts that the service
  // stands in for; the machine's hosts file maps them to kInternetAddress.
  static constexpr std::array<std::string_view, 6> kServiceHostNames = {
      "api.quorvel.com",   "www.quorvel.com",     "updates.quorvel.com",
      "speed.quorvel.com", "accounts.google.com", "oauth2.googleapis.com"};
  // What add_ipv6_and_lan_neighbour adds: the link's IPv6 addresses, an IPv6 target on the
  // internet's loopback, and a second internet-side address on the link that stands for a
  // neighbour on the machine's LAN.
  static constexpr std::string_view kInternetAddress6 = "fd00:99::1";
  static constexpr std::string_view kMachineAddress6 = "fd00:99::2";
  static constexpr std::string_view kTargetAddress6 = "2001:db8:64::1";
  static constexpr std::string_view kLanNeighbourAddress = "10.99.0.3";
  // The service's Tessline server, on the internet end of the link, port 443.
  static constexpr std::string_view kStealthServerAddress = "10.99.0.5";
  // The browser API's exits, each on an internet-side address of its own, port 443: the first
  // with a lease policy, the second without; the machine's hosts file maps their names.
  struct Exit {
    std::string_view id, host_name, address;
    bool leased;
  };
  // Each leaves from its own address (its catalogue "egressIP") and reaches the origins by
  // name; its probe address is the probe origin's.
  static constexpr std::array<Exit, 2> kExits = {
      Exit{"exit-1", "exit-1.quorvel.com", "10.99.0.20", true},
      Exit{"exit-2", "exit-2.quorvel.com", "10.99.0.21", false}};
  // The exit that Debian's nghttpx serves (TLS, ALPN "h2") in front of tinyproxy, which dials
  // from the exit's address and checks the one credential the service issues for it; listed
  // only in worlds made with Options::nghttpx_exit.
  static constexpr Exit kNghttpxExit{"exit-3", "exit-3.quorvel.com", "10.99.0.22", false};
  // Web origins on the internet's loopback, named in both namespaces' hosts files: an HTTPS
  // origin answering "ip=" and the client's address (the exits' probe address), and an HTTP
  // origin; both answer "/large?bytes=N" with N bytes, and "/alt-svc" with an Alt-Svc header
  // that offers HTTP/3 (which nothing serves).
  struct Origin {
    std::string_view name, address;
    std::uint16_t port;
    bool tls;
  };
  static constexpr std::array<Origin, 2> kOrigins = {
      Origin{"check.origin.test", "203.0.113.10", 443, true},
      Origin{"plain.origin.test", "203.0.113.11", 80, false}};
  static constexpr std::string_view kProbeUrl = "https://check.origin.test/generate_204";

  struct Options {
    // Starts nghttpx and tinyproxy for kNghttpxExit (the packages nghttp2-proxy, tinyproxy).
    bool nghttpx_exit = false;
    // The lease policy of the leased exits; none: the service's default.
    std::optional<local_service::ExitLeasePolicy> exit_lease{};
  };

  // Builds the namespaces, starts the service and writes the machine's /etc files. Needs what
  // worlds need (unavailable() tells).
  static Result<std::unique_ptr<ServiceWorld>> create(Options options);
  static Result<std::unique_ptr<ServiceWorld>> create() { return create(Options{}); }

  ServiceWorld(const ServiceWorld&) = delete;
  ServiceWorld& operator=(const ServiceWorld&) = delete;
  // Stops the service and its servers, removes the machine's /etc files, then the world.
  ~ServiceWorld();

  World& world() const { return *world_; }
  const Namespace& internet() const { return *internet_; }
  const Namespace& machine() const { return *machine_; }
  local_service::LocalService& service() const { return *service_; }

  // The credential nghttpx's tinyproxy accepts, as the service issues it for kNghttpxExit;
  // none without Options::nghttpx_exit.
  const std::optional<local_service::FixedCredential>& nghttpx_credential() const {
    return nghttpx_credential_;
  }
  // The main processes of nghttpx and tinyproxy for kNghttpxExit, to signal or measure; none
  // without Options::nghttpx_exit. On SIGHUP nghttpx starts a new worker for new connections
  // while the old one sends GOAWAY and finishes its streams.
  std::optional<pid_t> nghttpx_pid() const;
  std::optional<pid_t> tinyproxy_pid() const;

  // The service's WireGuard interface in the internet namespace.
  const std::string& wireguard_interface() const { return wireguard_interface_; }
  // The machine's end of its link to the internet.
  std::string machine_interface() const;
  // /etc/netns/<machine>, bound over the machine's /etc by `ip netns exec`.
  const std::filesystem::path& machine_etc() const { return machine_etc_; }
  // The machine's /etc/resolv.conf, which the product may rewrite; at first it names the
  // internet side, where no DNS server answers.
  std::filesystem::path resolv_conf() const { return machine_etc_ / "resolv.conf"; }

  // Starts tcpdump on the machine's link to the internet with a tcpdump filter (its words, as
  // tcpdump takes them, e.g. {"udp", "port", "51820"}); returns once it captures.
  Result<PacketCapture> capture(const std::vector<std::string>& filter = {}) const;

  // Gives the link IPv6 (the machine's default IPv6 route leads to the internet side), the
  // internet an IPv6 target, and the link a LAN neighbour of the machine (the k...6 and
  // kLanNeighbourAddress constants). Once per world.
  Result<void> add_ipv6_and_lan_neighbour() const;

  // Replaces the internet namespace's packet filter (an nftables table of the world's own) with
  // `input_rules`, nft rule lines for the packets that reach the internet namespace, e.g.
  // "udp dport 51820 drop", "udp dport 51820 reject" or "numgen random mod 10 < 3 drop"; an
  // empty text removes the filter.
  Result<void> set_internet_filter(std::string_view input_rules) const;

  // Makes every later offer carry the Tessline transport of the service's Tessline server,
  // besides WireGuard.
  void offer_stealth();
  // Makes later offers carry these location ids too (the desktop menu's catalogue ids, such as
  // "paris" and "london"), each on the world's own servers like "local".
  void offer_locations(std::vector<std::string> ids);
  // Makes later offers list only `ports` as their OpenVPN "tcp_ports".
  void offer_openvpn_tcp_ports(std::vector<std::uint16_t> ports);
  // The locations the service offers as the world set them up ("local" first, then those of
  // offer_locations), with the Tessline transport once offer_stealth was called and the
  // OpenVPN TCP ports of offer_openvpn_tcp_ports.
  std::vector<local_service::OfferLocation> locations() const;

  // Ends the service's WireGuard server, so that the client's peer is dead; peers stay issued.
  void stop_wireguard_server() const;
  // Starts it again with every peer issued and not released.
  Result<void> start_wireguard_server() const;

  // Kills the service's OpenVPN servers (SIGKILL); start_openvpn_servers starts them again with
  // the same keys and returns once they have started.
  void stop_openvpn_servers() const;
  Result<void> start_openvpn_servers() const;

  // Starts one of the service's OpenVPN variant servers on kOpenVpnServerAddress and gives its
  // port (local_service::openvpn_variant_port).
  Result<std::uint16_t> start_openvpn_variant(local_service::OpenVpnVariant variant) const;

 private:
  explicit ServiceWorld(std::unique_ptr<World> world) : world_(std::move(world)) {}

  Result<void> build();
  Result<void> start_service();
  Result<void> write_machine_etc();
  Result<void> start_nghttpx_exit();

  std::unique_ptr<World> world_;
  Namespace* internet_ = nullptr;
  Namespace* machine_ = nullptr;
  std::string wireguard_interface_;
  std::filesystem::path machine_etc_;
  // /etc/netns/<internet>: its hosts file names the origins for the programs run there.
  std::filesystem::path internet_etc_;
  std::optional<local_service::FixedCredential> nghttpx_credential_;
  std::optional<local_service::ExitLeasePolicy> exit_lease_;
  Process* nghttpx_ = nullptr;
  Process* tinyproxy_ = nullptr;
  std::unique_ptr<local_service::LocalService> service_;
  bool stealth_offered_ = false;
  std::vector<std::string> extra_location_ids_;
  std::optional<std::vector<std::uint16_t>> openvpn_tcp_ports_;
};

}  // namespace qv::world
