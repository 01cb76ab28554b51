/*
 * Turns the flat C records of the glue into the session's typed values, refusing a record as a
 * whole when a required part does not read. connected() is the longest path: it runs
 * tun_settings() on the event's settings, then reads protocol, addresses and port through the
 * small readers at the top, which answer nullopt for what they cannot read. C strings are read
 * through text_of(), which returns a view into the caller's memory and copies nothing. Names and
 * failure texts go a separate way, through shown_name() and error_name(). No state is kept between
 * calls.
 */
#include "session_events.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "qv/base/utf8.hpp"
#include "qv/tunnel/address.hpp"

namespace qv::openvpn::ffi {
namespace {

constexpr std::size_t kMaxNameLength = 96;

// The count must match the rows: a larger one would leave blank pairs at the end, and error_name()
// would then find a text for an empty name. Several names share one text, so a text cannot be
// turned back into its name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kFailureTexts = {{
    {"AUTH_FAILED", "authentication failed"},
    {"CERT_VERIFY_FAIL", "certificate verification failed"},
    {"CONNECTION_TIMEOUT", "connection timeout"},
    {"CORE_ERROR", "OpenVPN core error"},
    {"NETWORK_UNAVAILABLE", "network unavailable"},
    {"RESOLVE_ERROR", "server resolution failed"},
    {"TLS_ERROR", "TLS negotiation failed"},
    {"SSL_ERROR", "TLS negotiation failed"},
    {"TLS_VERSION_MIN", "TLS negotiation failed"},
    {"TRANSPORT_ERROR", "connection refused or transport unavailable"},
    {"TCP_CONNECT_ERROR", "connection refused or transport unavailable"},
    {"UDP_CONNECT_ERROR", "connection refused or transport unavailable"},
    {"TUN_ERROR", "tunnel setup failed"},
    {"TUN_SETUP_FAILED", "tunnel setup failed"},
    {"TUN_IFACE_CREATE", "tunnel setup failed"},
}};

template <class T>
std::optional<T> number_in(long long value, long long low, long long high) {
  // Compared while still a long long, because the cast alone would wrap: a prefix length of 256
  // would become 0 in a uint8_t.
  if (value < low || value > high) return std::nullopt;
  return static_cast<T>(value);
}

// An unsigned 16-bit decimal number; one leading "+" is allowed.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed: "443" gives 443, while "443x" stops early, "-1" is no
  // unsigned number and "70000" is over the limit.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<bool> protocol_is_tcp(std::string_view proto) {
  std::string upper(proto);
  // Upper-cases ASCII letters by hand, whatever the locale, so that "TCPv4" from the library meets
  // "TCPV4" in the list below.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  for (const auto* name : {"UDP", "UDP4", "UDP6", "UDPV4", "UDPV6"}) {
    if (upper == name) return false;
  }
  for (const auto* name : {"TCP", "TCP4", "TCP6", "TCPV4", "TCPV6", "TCP_CLIENT"}) {
    if (upper == name) return true;
  }
  return std::nullopt;
}

std::optional<asio::ip::address> address_of(const char* text) {
  return tunnel::parse_ip_address(text_of(text));
}

}  // namespace

std::string_view text_of(const char* text) {
  if (text == nullptr) return {};
  const std::string_view view(text);
  return base::is_utf8(view) ? view : std::string_view();
}

std::string shown_name(std::string_view name) {
  const bool shown =
      !name.empty() && name.size() <= kMaxNameLength && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  // An unfit name is replaced whole, not trimmed: "Auth failed" becomes "CORE_ERROR", which has
  // its own row in kFailureTexts.
  return shown ? std::string(name) : "CORE_ERROR";
}

std::optional<std::string_view> error_name(std::string_view name) {
  for (const auto& [core, text] : kFailureTexts) {
    if (core == name) return text;
  }
  return std::nullopt;
}

std::optional<TunnelSettings> tun_settings(const qvov_settings* settings) {
  if (settings == nullptr) return std::nullopt;
  TunnelSettings result;
  for (std::size_t i = 0; i < settings->address_count; ++i) {
    const auto& entry = settings->addresses[i];
    const auto address = address_of(entry.address);
    const auto prefix = number_in<std::uint8_t>(entry.prefix_length, 0, 255);
    if (!address || !prefix) return std::nullopt;
    TunnelAddress added{*address, *prefix, std::nullopt};
    // A gateway may be absent and then stays nullopt, but one that has text and does not parse
    // refuses the whole record.
    if (!text_of(entry.gateway).empty()) {
      added.gateway = address_of(entry.gateway);
      if (!added.gateway) return std::nullopt;
    }
    result.addresses.push_back(added);
  }
  for (std::size_t i = 0; i < settings->route_count; ++i) {
    const auto& entry = settings->routes[i];
    const auto address = address_of(entry.address);
    const auto prefix = number_in<std::uint8_t>(entry.prefix_length, 0, 255);
    if (!address || !prefix) return std::nullopt;
    std::optional<std::uint32_t> metric;
    // The shim writes -1 for a route without a metric, so a negative number means none, while 0 is
    // a metric like others.
    if (entry.metric >= 0) metric = static_cast<std::uint32_t>(entry.metric);
    result.routes.push_back({*address, *prefix, entry.exclude != 0, metric});
  }
  for (std::size_t i = 0; i < settings->dns_count; ++i) {
    const auto server = address_of(settings->dns[i]);
    if (!server) return std::nullopt;
    result.dns_servers.push_back(*server);
  }
  const auto remote = address_of(settings->remote_address);
  const auto mtu = number_in<std::uint16_t>(settings->mtu, 0, 65535);
  if (!remote || !mtu) return std::nullopt;
  result.remote_address = *remote;
  result.mtu = *mtu;
  return result;
}

std::optional<Connected> connected(const qvov_event& event) {
  auto settings = tun_settings(event.settings);
  if (!settings) return std::nullopt;
  const auto tcp = protocol_is_tcp(text_of(event.server_proto));
  const auto vpn_ip4 = address_of(event.vpn_ip4);
  const auto server = address_of(event.server_ip);
  const auto port = port_of(text_of(event.server_port));
  // is_v4() has to be tested before to_v4() is called below, which throws on an IPv6 address.
  if (!tcp || !vpn_ip4 || !vpn_ip4->is_v4() || !server || !port) return std::nullopt;
  Connected result{
      vpn_ip4->to_v4(), *server,     *port, *tcp, settings->mtu, std::move(settings->dns_servers),
      std::nullopt,     std::nullopt};
  if (event.reserved64 != 0) result.reserved64 = event.reserved64;
  if (event.reserved32 != 0) result.reserved32 = event.reserved32;
  return result;
}

}  // namespace qv::openvpn::ffi
