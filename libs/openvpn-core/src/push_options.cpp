/*
 * Turns the text of a PUSH_REPLY into a PushedOptions. add_push_reply cuts the text at commas,
 * words splits each piece at blanks, and add_option matches the first word and checks the
 * arguments it needs, handing DNS and redirect options to helpers. Passing the same PushedOptions
 * for every message of a continued reply lets routes and DNS addresses accumulate, while a
 * repeated single-valued option overwrites the earlier one. Parsing stops at the first malformed
 * option, and what was stored before it stays in the struct.
 */
#include "push_options.hpp"

#include <arpa/inet.h>

#include <bit>
#include <charconv>

namespace qv::openvpn_core {
namespace {

// The returned views point into `text`, so the caller's buffer must outlive them. Runs of spaces
// and tabs act as one separator, and blank text gives an empty vector.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find_first_of(" \t");
    result.push_back(text.substr(0, end));
    // The last word reaches the end of the text; remove_prefix with npos would be out of range.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return result;
}

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use without reporting an error, so the end
  // check is what rejects "1500x". Empty text fails with an error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_ipv4(std::string_view text) {
  in_addr address{};
  // inet_pton needs a terminated string, which a view into the middle of the reply is not.
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// "address", "address:port", "[v6]:port" or a bare IPv6 address.
std::optional<DnsAddress> dns_address(std::string_view text) {
  DnsAddress result;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.address = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return result;
    if (!rest.starts_with(':')) return std::nullopt;
    const auto port = number<unsigned>(rest.substr(1));
    // 70000 still fits an unsigned, so the port range needs its own test; a minus sign already
    // fails in number.
    if (!port || *port > 65535) return std::nullopt;
    result.port = *port;
    return result;
  }
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    const auto port = number<unsigned>(text.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    result.port = *port;
    text = text.substr(0, colon);
  }
  result.address = std::string(text);
  return result;
}

bool add_dns_option(PushedOptions& options, const std::vector<std::string_view>& w) {
  // dns server <priority> address <addr>... | transport <plain|DoH|DoT> | other server fields;
  // dns search-domains ... is accepted and not used.
  if (w.size() < 2) return false;
  if (w[1] != "server") return true;
  if (w.size() < 4) return false;
  const auto priority = number<int>(w[2]);
  if (!priority) return false;
  // Indexing by priority gathers lines of the same priority in one server, so its addresses and
  // its transport may arrive as separate options.
  auto& server = options.dns.servers[*priority];
  if (w[3] == "address") {
    for (std::size_t i = 4; i < w.size(); ++i) {
      auto address = dns_address(w[i]);
      if (!address) return false;
      server.addresses.push_back(std::move(*address));
    }
    // "address" with nothing after it is malformed.
    return w.size() > 4;
  }
  if (w[3] == "transport") {
    if (w.size() != 5) return false;
    if (w[4] == "plain")
      server.transport = DnsTransport::Plain;
    else if (w[4] == "DoH")
      server.transport = DnsTransport::Https;
    else if (w[4] == "DoT")
      server.transport = DnsTransport::Tls;
    else
      return false;
  }
  return true;
}

// Unknown words are ignored. For "redirect-gateway def1 ipv6" the result is enable 1, reroute 2,
// def1 16, IPv4 256 and IPv6 512, together 787.
unsigned redirect_flags(const std::vector<std::string_view>& w, bool& ipv4, bool& ipv6) {
  unsigned flags = kRedirectEnable | kRedirectRerouteGateway;
  ipv4 = true;
  ipv6 = false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "def1")
      flags |= kRedirectDef1;
    else if (w[i] == "local")
      flags |= kRedirectLocal;
    else if (w[i] == "bypass-dhcp")
      flags |= kRedirectBypassDhcp;
    else if (w[i] == "bypass-dns")
      flags |= kRedirectBypassDns;
    else if (w[i] == "block-local")
      flags |= kRedirectBlockLocal;
    else if (w[i] == "ipv6")
      ipv6 = true;
    else if (w[i] == "!ipv4")
      ipv4 = false;
  }
  // The family bits wait until all words are read, since "!ipv4" has to undo a default.
  if (ipv4) flags |= kRedirectIpv4;
  if (ipv6) flags |= kRedirectIpv6;
  return flags;
}

// One option into `options`; false when it is malformed.
bool add_option(PushedOptions& options, const std::vector<std::string_view>& w) {
  // add_push_reply skips empty options, so w[0] exists.
  const auto name = w[0];
  if (name == "ifconfig") {
    // Only the dotted form is checked: the topology that decides whether the second address is a
    // netmask or a peer may come later in the reply.
    if (w.size() != 3 || !is_ipv4(w[1]) || !is_ipv4(w[2])) return false;
    options.ifconfig_local = std::string(w[1]);
    options.ifconfig_second = std::string(w[2]);
    return true;
  }
  if (name == "ifconfig-ipv6") {
    if (w.size() < 2) return false;
    options.ifconfig_ipv6.emplace_back(w[1]);
    return true;
  }
  if (name == "topology") {
    if (w.size() != 2 || (w[1] != "subnet" && w[1] != "net30" && w[1] != "p2p")) return false;
    options.topology = std::string(w[1]);
    return true;
  }
  if (name == "route-gateway") {
    if (w.size() != 2) return false;
    // "dhcp" is stored as the empty string, the same state as no gateway pushed.
    options.route_gateway = w[1] == "dhcp" ? std::string() : std::string(w[1]);
    return true;
  }
  if (name == "route") {
    if (w.size() < 2 || !is_ipv4(w[1])) return false;
    PushedRoute route{std::string(w[1])};
    if (w.size() > 2 && w[2] != "default") {
      const auto prefix = netmask_prefix(w[2]);
      if (!prefix) return false;
      route.prefix_length = *prefix;
    }
    if (w.size() > 4) {
      const auto metric = number<int>(w[4]);
      // Negative metrics are refused, which keeps -1 free to mean that none was pushed.
      if (!metric || *metric < 0) return false;
      route.metric = *metric;
    }
    options.routes.push_back(std::move(route));
    return true;
  }
  if (name == "route-ipv6") {
    if (w.size() < 2) return false;
    const auto slash = w[1].find('/');
    // With no slash, substr takes the whole word and the prefix stays 128.
    PushedRoute route{std::string(w[1].substr(0, slash)), 128, -1, true};
    if (slash != std::string_view::npos) {
      const auto prefix = number<int>(w[1].substr(slash + 1));
      if (!prefix || *prefix < 0 || *prefix > 128) return false;
      route.prefix_length = *prefix;
    }
    options.routes.push_back(std::move(route));
    return true;
  }
  if (name == "redirect-gateway" || name == "redirect-private") {
    bool ipv4 = false, ipv6 = false;
    // A later redirect option replaces the flags of an earlier one instead of adding to them.
    options.redirect_flags = redirect_flags(w, ipv4, ipv6);
    options.redirect_ipv4 = ipv4;
    options.redirect_ipv6 = ipv6;
    return true;
  }
  if (name == "dhcp-option") {
    if (w.size() < 2) return false;
    if (w[1] == "DNS" || w[1] == "DNS6") {
      if (w.size() != 3) return false;
      options.dhcp_dns.emplace_back(w[2]);
    }
    return true;  // domain and other dhcp options are not used
  }
  if (name == "dns") return add_dns_option(options, w);
  if (name == "tun-mtu") {
    // A wrong word count becomes nullopt here, so the next line handles count, syntax and range
    // together.
    const auto mtu = w.size() == 2 ? number<int>(w[1]) : std::nullopt;
    if (!mtu || *mtu < 68 || *mtu > 65535) return false;
    options.tun_mtu = mtu;
    return true;
  }
  if (name == "peer-id") {
    const auto id = w.size() == 2 ? number<std::uint32_t>(w[1]) : std::nullopt;
    // The id must fit in 24 bits: 16777215 is accepted, 16777216 is not.
    if (!id || *id > 0xFFFFFF) return false;
    options.peer_id = id;
    return true;
  }
  if (name == "cipher") {
    if (w.size() != 2) return false;
    options.cipher = std::string(w[1]);
    return true;
  }
  if (name == "ping" || name == "ping-restart" || name == "reneg-sec") {
    // Zero is kept as a value, distinct from the nullopt of an option that was never pushed.
    const auto seconds = w.size() >= 2 ? number<int>(w[1]) : std::nullopt;
    if (!seconds || *seconds < 0) return false;
    (name == "ping"           ? options.ping_seconds
     : name == "ping-restart" ? options.ping_restart_seconds
                              : options.reneg_seconds) = seconds;
    return true;
  }
  if (name == "protocol-flags") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "tls-ekm") options.tls_ekm = true;
      if (w[i] == "cc-exit") options.cc_exit = true;
    }
    return true;
  }
  if (name == "key-derivation") {
    // Sets the same flag as "protocol-flags tls-ekm"; either option is enough and neither clears
    // it.
    if (w.size() == 2 && w[1] == "tls-ekm") options.tls_ekm = true;
    return true;
  }
  if (name == "block-ipv6") {
    options.block_ipv6 = true;
    return true;
  }
  // Options that do not change this client (auth-tokens, compression stubs it refuses anyway,
  // explicit-exit-notify and the like) are passed over.
  return true;
}

}  // namespace

std::optional<int> netmask_prefix(std::string_view netmask) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(netmask).c_str(), &address) != 1) return std::nullopt;
  // Host byte order puts the first octet in the top bits, where countl_one starts counting.
  const std::uint32_t mask = ntohl(address.s_addr);
  const int prefix = std::countl_one(mask);
  if (prefix < 32 && (mask << prefix) != 0) return std::nullopt;
  return prefix;
}

std::expected<PushStatus, std::string> add_push_reply(PushedOptions& options,
                                                      std::string_view text) {
  PushStatus status = PushStatus::Complete;
  while (!text.empty()) {
    const auto end = text.find(',');
    const auto option = text.substr(0, end);
    // At the last option `end` is npos, and npos + 1 wraps to 0, which would remove nothing and
    // loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto w = words(option);
    if (w.empty()) continue;
    if (w[0] == "push-continuation") {
      // Any argument other than "2" ends the reply. If the option occurs twice in one message, the
      // later one decides.
      status = w.size() == 2 && w[1] == "2" ? PushStatus::More : PushStatus::Complete;
      continue;
    }
    if (!add_option(options, w)) return std::unexpected(std::string(w[0]));
  }
  return status;
}

}  // namespace qv::openvpn_core
