/*
 * Starts the unusual OpenVPN endpoints on demand and returns the port that belongs to the variant.
 * Three of them run no openvpn of their own: an nftables rule set, a relay to the regular UDP
 * server and a `FrameFlood`. The others run openvpn on the regular configuration after edits to
 * its text, some with a certificate of their own. One mutex covers `start` and `relay`, and a
 * variant that is already up is left as it is.
 */
#include "openvpn_variants.hpp"

#include <fmt/format.h>

#include "../core/state_files.hpp"
#include "openvpn_server.hpp"

namespace qv::local_service {
namespace {

constexpr std::string_view kDropTable = "qv_openvpn_drops";

// These names become part of file names such as openvpn-relay.conf, so they must differ from each
// other and from the regular servers' names such as "udp-1194".
std::string_view name_of(OpenVpnVariant variant) {
  switch (variant) {
    case OpenVpnVariant::OtherCa:
      return "other-ca";
    case OpenVpnVariant::NoServerEku:
      return "no-server-eku";
    case OpenVpnVariant::RenegSec10:
      return "reneg-sec-10";
    case OpenVpnVariant::DropsAll:
      return "drops-all";
    case OpenVpnVariant::Ipv6Push:
      return "ipv6-push";
    case OpenVpnVariant::Relay:
      return "relay";
    case OpenVpnVariant::FloodsTcp:
      return "floods-tcp";
  }
  return "unknown";
}

// Asked both where the certificate files are written and where the configuration names them, so
// that the two agree.
bool own_certificate(OpenVpnVariant variant) {
  return variant == OpenVpnVariant::OtherCa || variant == OpenVpnVariant::NoServerEku;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so `to` may contain `from`. An empty `from` would
  // match again each time and never finish.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string openvpn_variant_configuration(const OpenVpnServerOptions& options,
                                          OpenVpnVariant variant,
                                          const std::filesystem::path& state_dir) {
  const std::uint16_t port = openvpn_variant_port(variant);
  std::string text =
      openvpn_server_configuration(options, false, port, 10 + static_cast<int>(variant), state_dir);
  if (own_certificate(variant)) {
    // The "ca" line stays, so clients are still checked against the service's CA. The ".pem" in
    // the pattern keeps this call from touching the key's line.
    replace_all(text, "/openvpn-server.pem", fmt::format("/openvpn-{}.pem", name_of(variant)));
    replace_all(text, "/openvpn-server-key.pem",
                fmt::format("/openvpn-{}-key.pem", name_of(variant)));
  }
  if (variant == OpenVpnVariant::RenegSec10) text += "reneg-sec 10\n";
  // The port's decimal digits stand as one group of the prefix, which has room for four: port 1199
  // would give fd65:1199::/64.
  if (variant == OpenVpnVariant::Ipv6Push) text += fmt::format("server-ipv6 fd65:{}::/64\n", port);
  return text;
}

Result<std::uint16_t, std::string> OpenVpnVariantServers::start(OpenVpnVariant variant) {
  // Held until the variant is up, so a `relay` call may wait as long as an openvpn start takes.
  std::lock_guard lock(mutex_);
  const std::uint16_t port = openvpn_variant_port(variant);
  switch (variant) {
    case OpenVpnVariant::DropsAll: {
      // Loading the file twice would append the same rules to the chain again.
      if (dropping_) return port;
      const auto rules = state_dir_ / "openvpn-drops-all.nft";
      // Dropped packets leave the client without any answer, where a closed port would send a
      // reset or an ICMP error. Priority -5 puts the chain before the usual filter chains at 0,
      // and other traffic passes on to those.
      const std::string text = fmt::format(
          "table inet {table} {{\n"
          "  chain input {{\n"
          "    type filter hook input priority -5; policy accept;\n"
          "    ip daddr {address} udp dport {port} drop\n"
          "    ip daddr {address} tcp dport {port} drop\n"
          "  }}\n"
          "}}\n",
          fmt::arg("table", kDropTable), fmt::arg("address", options_.address),
          fmt::arg("port", port));
      if (auto written = write_state_file(rules, text, 0644); !written) {
        return unexpected(std::move(written.error()));
      }
      if (auto loaded = run_tool({"nft", "-f", rules.native()}); !loaded) {
        return unexpected(std::move(loaded.error()));
      }
      // Set after nft has succeeded, so a failed call can be repeated.
      dropping_ = true;
      return port;
    }
    case OpenVpnVariant::Relay: {
      if (relay_) return port;
      // The relay leads to the first regular UDP server, or to port 1194 if the options list none.
      const auto server_port = options_.udp_ports.empty() ? 1194 : options_.udp_ports.front();
      auto relay = UdpRelay::start(options_.address, port, server_port);
      if (!relay) return unexpected(std::move(relay.error()));
      relay_ = std::move(*relay);
      return port;
    }
    case OpenVpnVariant::FloodsTcp: {
      if (flood_) return port;
      auto flood = FrameFlood::start(options_.address, port);
      if (!flood) return unexpected(std::move(flood.error()));
      flood_ = std::move(*flood);
      return port;
    }
    default:
      if (auto started = start_server(variant); !started) {
        return unexpected(std::move(started.error()));
      }
      return port;
  }
}

Result<void, std::string> OpenVpnVariantServers::start_server(OpenVpnVariant variant) {
  // A server that has ended is started anew, with a new certificate if the variant has its own.
  if (auto found = servers_.find(variant); found != servers_.end() && found->second->running()) {
    return {};
  }
  const std::string name(name_of(variant));
  if (own_certificate(variant)) {
    // Begins as an error because a result needs some state; both branches replace it.
    Result<IssuedCertificate, std::string> certificate = unexpected(std::string());
    if (variant == OpenVpnVariant::OtherCa) {
      // The CA is made for this one certificate and dropped afterwards. The server name is right
      // but the issuer is not the service's, so a client that checks the chain must refuse it.
      auto other = TestCa::make("Quorvel Other Test CA");
      if (!other) return unexpected(std::move(other.error()));
      certificate = other->issue_server({options_.server_name}, {});
    } else {
      // The issuer and name are right, but the extended key usage is for clients, which a client
      // asking for a server certificate must refuse.
      certificate = ca_.issue_server({options_.server_name}, {}, "clientAuth");
    }
    if (!certificate) return unexpected(std::move(certificate.error()));
    for (const auto& [file, text, mode] :
         {std::tuple{fmt::format("openvpn-{}.pem", name), &certificate->certificate_pem, 0644U},
          std::tuple{fmt::format("openvpn-{}-key.pem", name), &certificate->key_pem, 0600U}}) {
      if (auto written = write_state_file(state_dir_ / file, *text, mode); !written) {
        return unexpected(std::move(written.error()));
      }
    }
  }
  auto process = start_openvpn_server(state_dir_, name,
                                      openvpn_variant_configuration(options_, variant, state_dir_));
  if (!process) return unexpected(std::move(process.error()));
  servers_[variant] = std::move(*process);
  return {};
}

// Null until the Relay variant has been started. The relay is never replaced after that, so the
// pointer holds as long as this object.
OpenVpnRelay* OpenVpnVariantServers::relay() {
  std::lock_guard lock(mutex_);
  return relay_.get();
}

}  // namespace qv::local_service
