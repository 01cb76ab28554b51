/*
 * Builds the nftables script that steers chosen traffic to local listeners in two stages. The
 * output chain returns early for exempt marks, local addresses and excluded rules, and marks what
 * an included rule matches; the prerouting chain then passes packets with that mark to the
 * listener of their family and protocol. The first rule that doesn't parse ends the build with its
 * error.
 */
#include "interception_rules.hpp"

#include <fmt/core.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "ip_prefix.hpp"

namespace qv::netext::network {
namespace {

// Tries the address as IPv4, then as IPv6; the first family that parses decides, and the length is
// judged against that one alone.
std::optional<IpPrefix> prefix_of(const std::string& address, int length) {
  for (const int family : {AF_INET, AF_INET6}) {
    // The text up to a NUL, as the system reads it.
    const auto parsed = parse_address(family, address.c_str());
    if (!parsed) continue;
    // Checked before the cast, which would turn 256 into 0.
    if (length < 0 || length > 128) return std::nullopt;
    auto prefix = IpPrefix::make(*parsed, static_cast<std::uint8_t>(length));
    if (!prefix) return std::nullopt;
    return prefix->network();
  }
  return std::nullopt;
}

// The match of one rule ("" matches everything of the chain's kind), without the protocol.
Result<std::string, std::string> destination_match(const NetworkRule& rule) {
  if (!rule.remoteNetwork) return std::string();
  const auto& endpoint = *rule.remoteNetwork;
  auto prefix = prefix_of(endpoint.hostname, rule.remotePrefix);
  if (!prefix) {
    return qv::unexpected(
        fmt::format("{}/{} is not a range", endpoint.hostname, rule.remotePrefix));
  }
  const bool v4 = prefix->address().is_v4();
  // A length of 0 covers a whole family, so the family is matched instead of an address.
  std::string match = prefix->length() == 0
                          ? fmt::format("meta nfproto {} ", v4 ? "ipv4" : "ipv6")
                          : fmt::format("{} daddr {} ", v4 ? "ip" : "ip6", prefix->to_string());
  unsigned port = 0;
  const auto& text = endpoint.port;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // An empty text leaves port at 0, which like "0" means any port; "80x" fails for its tail and
  // "70000" for its size.
  if (!text.empty() && (error != std::errc{} || end != text.data() + text.size() || port > 65535)) {
    return qv::unexpected(fmt::format("{} is not a port", text));
  }
  if (port != 0) match += fmt::format("th dport {} ", port);
  return match;
}

std::string protocols(NetworkRule::Protocol protocol) {
  switch (protocol) {
    case NetworkRule::Protocol::Tcp:
      return "meta l4proto tcp ";
    case NetworkRule::Protocol::Udp:
      return "meta l4proto udp ";
    case NetworkRule::Protocol::Any:
      break;
  }
  return "meta l4proto { tcp, udp } ";
}

}  // namespace

Result<std::string, std::string> interception_script(const InterceptionOptions& options,
                                                     const ProxyNetworkSettings& settings,
                                                     const InterceptionPorts& ports) {
  std::string out = fmt::format(
      "    meta mark {{ {:#x}, {:#x} }} return\n"
      "    fib daddr type local return\n",
      options.extension_mark, options.pass_mark);
  for (const auto& rule : settings.excludedNetworkRules) {
    auto match = destination_match(rule);
    if (!match) return qv::unexpected(std::move(match.error()));
    out += fmt::format("    {}{}return\n", protocols(rule.protocol), *match);
  }
  for (const auto& rule : settings.includedNetworkRules) {
    auto match = destination_match(rule);
    if (!match) return qv::unexpected(std::move(match.error()));
    // Any becomes one rule per protocol, so that its UDP half can be left out: it gives two lines
    // with a UDP listener and the TCP line alone without.
    for (const auto protocol : {NetworkRule::Protocol::Tcp, NetworkRule::Protocol::Udp}) {
      if (rule.protocol != NetworkRule::Protocol::Any && rule.protocol != protocol) continue;
      // UDP is intercepted only where a listener takes it.
      if (protocol == NetworkRule::Protocol::Udp && !ports.udp4 && !ports.udp6) continue;
      out += fmt::format("    {}{}meta mark set {:#x}\n", protocols(protocol), *match,
                         options.intercept_mark);
    }
  }
  std::string in;
  const auto hand_over = [&](const char* family, const char* protocol,
                             std::optional<std::uint16_t> port) {
    if (!port) return;
    const bool v4 = std::string_view(family) == "ipv4";
    in += fmt::format(
        "    meta nfproto {} meta mark {:#x} meta l4proto {} tproxy {} to {}:{} accept\n", family,
        options.intercept_mark, protocol, v4 ? "ip" : "ip6", v4 ? "127.0.0.1" : "[::1]", *port);
  };
  hand_over("ipv4", "tcp", ports.tcp4);
  hand_over("ipv6", "tcp", ports.tcp6);
  hand_over("ipv4", "udp", ports.udp4);
  hand_over("ipv6", "udp", ports.udp6);
  // Adding the table first lets the flush succeed when there was none, and the flush clears
  // earlier rules before the new ones load. The output chain is of type route because that makes
  // the kernel look up the route again after the mark has changed.
  return fmt::format(
      "add table inet {0}\n"
      "flush table inet {0}\n"
      "table inet {0} {{\n"
      "  chain intercept_out {{ type route hook output priority mangle; policy accept;\n"
      "{1}"
      "  }}\n"
      "  chain intercept_in {{ type filter hook prerouting priority mangle; policy accept;\n"
      "{2}"
      "  }}\n"
      "}}\n",
      options.table, out, in);
}

}  // namespace qv::netext::network
