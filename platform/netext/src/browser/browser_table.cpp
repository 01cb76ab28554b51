#include "browser_table.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace qv::netext::browser {
namespace {

// The rules of one chain that let the group's traffic of `protocol` to local blocks go its way.
std::string local_exceptions(gid_t group, std::string_view protocol) {
  return fmt::format(
      "    meta skgid {0} meta l4proto {1} ip daddr {{ {2} }} return\n"
      "    meta skgid {0} meta l4proto {1} ip6 daddr {{ {3} }} return\n",
      group, protocol, kLocalBlocks4, kLocalBlocks6);
}

// The rules that let the group's `protocol` to port 53 of the resolvers go its way.
std::string resolver_exceptions(gid_t group, std::string_view protocol,
                                const std::vector<asio::ip::address>& resolvers) {
  std::string v4;
  std::string v6;
  for (const auto& resolver : resolvers) {
    auto& list = resolver.is_v4() ? v4 : v6;
    if (!list.empty()) list += ", ";
    list += resolver.to_string();
  }
  std::string rules;
  if (!v4.empty()) {
    rules += fmt::format("    meta skgid {} {} dport 53 ip daddr {{ {} }} return\n", group,
                         protocol, v4);
  }
  if (!v6.empty()) {
    rules += fmt::format("    meta skgid {} {} dport 53 ip6 daddr {{ {} }} return\n", group,
                         protocol, v6);
  }
  return rules;
}

}  // namespace

bool is_table_name(std::string_view name) {
  const auto plain = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
  return !name.empty() && name.size() <= 64 && std::isalpha(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), plain);
}

Result<std::string, std::string> browser_table_script(
    std::string_view table, gid_t group, const BrowserRules& rules, const ListenerPorts& ports,
    const std::vector<asio::ip::address>& resolvers) {
  if (!is_table_name(table)) {
    return qv::unexpected(fmt::format("\"{}\" is not a plain table name", table));
  }
  if (group == 0) return qv::unexpected(std::string("the browser group may not be root's"));
  if (ports.v4 == 0 || ports.v6 == std::uint16_t{0}) {
    return qv::unexpected(std::string("a listener has no port"));
  }
  std::string redirect;
  std::string filter;
  if (rules.redirect_tcp) {
    // Port 53 is never redirected: the filter chain lets the resolvers' through and refuses
    // the rest.
    redirect = local_exceptions(group, "tcp");
    redirect += fmt::format("    meta skgid {} tcp dport 53 return\n", group);
    redirect += fmt::format(
        "    meta skgid {} meta nfproto ipv4 meta l4proto tcp redirect to :{}\n", group, ports.v4);
    filter = local_exceptions(group, "tcp");
    filter += resolver_exceptions(group, "tcp", resolvers);
    filter += fmt::format("    meta skgid {} tcp dport 53 reject with tcp reset\n", group);
    if (ports.v6) {
      redirect +=
          fmt::format("    meta skgid {} meta nfproto ipv6 meta l4proto tcp redirect to :{}\n",
                      group, *ports.v6);
    } else {
      // Without a listener on ::1 there is nowhere to redirect to.
      filter += fmt::format(
          "    meta skgid {} meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n", group);
    }
  }
  if (rules.reject_udp) {
    filter += local_exceptions(group, "udp");
    filter += resolver_exceptions(group, "udp", resolvers);
    filter += fmt::format("    meta skgid {} meta l4proto udp reject\n", group);
  }
  return fmt::format(
      "add table inet {0}\n"
      "flush table inet {0}\n"
      "table inet {0} {{\n"
      "  chain browser_nat_out {{ type nat hook output priority -100; policy accept;\n"
      "{1}"
      "  }}\n"
      "  chain browser_filter_out {{ type filter hook output priority 0; policy accept;\n"
      "{2}"
      "  }}\n"
      "}}\n",
      table, redirect, filter);
}

std::string remove_table_script(std::string_view table) {
  // Adding first makes the delete succeed whether or not the table was there.
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

}  // namespace qv::netext::browser
