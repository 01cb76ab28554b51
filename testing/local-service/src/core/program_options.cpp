/*
 * Reads the command line as pairs of flag and value, and stops at the first error. Plain service
 * settings and tokens go straight into the result, while those for servers, WireGuard and DNS
 * gather in a PeerFlags. That is applied once the whole list is read, so different flags may come
 * in any order.
 */
#include "program_options.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace qv::local_service {
namespace {

// The flags that shape the default location and the peers, applied once all are read.
struct PeerFlags {
  std::string server_address = OfferServer{}.address;
  std::uint16_t wireguard_port = OfferServer{}.wireguard_port;
  WireGuardServerOptions wireguard;
  std::vector<DnsHost> dns_hosts;
};

// Accepts decimal digits alone: "51820" gives 51820, while "65536" overflows, "80x" leaves a rest
// and "+80" has a sign, so all three give nothing. "0" passes.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "name=address".
std::optional<DnsHost> parse_dns_host(const std::string& text) {
  // The first equals sign splits the text, so "a=b=c" gives the name "a" and the address "b=c".
  // Both sides must be non-empty, but the address's form isn't checked.
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return std::nullopt;
  return DnsHost{text.substr(0, equals), text.substr(equals + 1)};
}

void apply(PeerFlags flags, LocalService::Options& options) {
  for (auto& location : options.locations) {
    for (auto& server : location.servers) {
      server.address = flags.server_address;
      server.wireguard_port = flags.wireguard_port;
    }
  }
  // Without an interface the WireGuard options stay as they were, and a tunnel address given alone
  // is dropped.
  if (flags.wireguard.interface.empty()) return;
  // The listener takes the same port that the servers above were given, so the two can't drift
  // apart.
  flags.wireguard.listen_port = flags.wireguard_port;
  options.wireguard = std::move(flags.wireguard);
  if (!flags.dns_hosts.empty()) {
    options.dns = DnsServerOptions{OfferServer{}.dns, std::move(flags.dns_hosts)};
  }
}

}  // namespace

Result<ProgramOptions, std::string> parse_program_options(const std::vector<std::string>& flags) {
  ProgramOptions parsed;
  PeerFlags peers;
  auto& options = parsed.service;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const std::string& flag = flags[i];
    // This comes before the flag's name is looked at, so an unknown flag in last place is reported
    // as needing a value.
    if (i + 1 >= flags.size()) return unexpected(flag + " needs a value");
    // Moves onto the value, and the loop's own step then passes it. A value is taken as it stands,
    // even if it starts with dashes.
    const std::string& value = flags[++i];
    if (flag == "--bind") {
      options.bind_address = value;
    } else if (flag == "--port" || flag == "--wireguard-port") {
      const auto port = parse_port(value);
      if (!port) return unexpected("not a port: " + value);
      (flag == "--port" ? options.port : peers.wireguard_port) = *port;
    } else if (flag == "--state-dir") {
      options.state_dir = value;
    } else if (flag == "--host-name") {
      options.host_names.push_back(value);
    } else if (flag == "--token") {
      parsed.tokens.push_back(value);
    } else if (flag == "--server-address") {
      peers.server_address = value;
    } else if (flag == "--wireguard-interface") {
      peers.wireguard.interface = value;
    } else if (flag == "--tunnel-address") {
      peers.wireguard.tunnel_address = value;
    } else if (flag == "--dns-host") {
      auto host = parse_dns_host(value);
      if (!host) return unexpected("not NAME=ADDRESS: " + value);
      peers.dns_hosts.push_back(std::move(*host));
    } else {
      return unexpected("unknown flag: " + flag);
    }
  }
  // Checked after the loop because the interface may follow the hosts. Otherwise apply would
  // return early and silently lose them.
  if (peers.wireguard.interface.empty() && !peers.dns_hosts.empty()) {
    return unexpected(std::string("--dns-host needs --wireguard-interface"));
  }
  apply(std::move(peers), options);
  return parsed;
}

}  // namespace qv::local_service
