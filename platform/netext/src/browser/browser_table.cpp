#include "browser_table.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace qv::netext::browser {
namespace {

// The rules of one chain that let the group's traffic of `protocol` to local blocks and to
// port 53 go its way.
std::string exceptions(gid_t group, std::string_view protocol) {
  return fmt::format(
      "    meta skgid {0} meta l4proto {1} ip daddr {{ {2} }} return\n"
      "    meta skgid {0} meta l4proto {1} ip6 daddr {{ {3} }} return\n"
      "    meta skgid {0} {1} dport 53 return\n",
      group, protocol, kLocalBlocks4, kLocalBlocks6);
}

}  // namespace

bool is_table_name(std::string_view name) {
  const auto plain = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
  return !name.empty() && name.size() <= 64 && std::isalpha(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), plain);
}

Result<std::string, std::string> browser_table_script(std::string_view table, gid_t group,
                                                      const BrowserRules& rules,
                                                      const ListenerPorts& ports) {
  if (!is_table_name(table)) {
    return qv::unexpected(fmt::format("\"{}\" is not a plain table name", table));
  }
  if (group == 0) return qv::unexpected(std::string("the browser group may not be root's"));
  if (ports.v4 == 0 || ports.v6 == std::uint16_t{0}) {
    return qv::unexpected(std::string("a listener has no port"));
  }
  std::string redirect;
  if (rules.redirect_tcp) {
    redirect = exceptions(group, "tcp");
    redirect += fmt::format(
        "    meta skgid {} meta nfproto ipv4 meta l4proto tcp redirect to :{}\n", group, ports.v4);
    if (ports.v6) {
      redirect +=
          fmt::format("    meta skgid {} meta nfproto ipv6 meta l4proto tcp redirect to :{}\n",
                      group, *ports.v6);
    }
  }
  std::string reject;
  if (rules.reject_udp) {
    reject = exceptions(group, "udp");
    reject += fmt::format("    meta skgid {} meta l4proto udp reject\n", group);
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
      table, redirect, reject);
}

std::string remove_table_script(std::string_view table) {
  // Adding first makes the delete succeed whether or not the table was there.
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

}  // namespace qv::netext::browser
