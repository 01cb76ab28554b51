#pragma once

// The nftables script of the browser's interception, made only from numbers, our own
// constants and a table name that is a plain identifier.

#include <sys/types.h>

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/browser_interception.hpp"

namespace qv::netext::browser {

// The listeners' ports; no IPv6 port where the machine has no ::1, and then the group's IPv6
// TCP is refused instead of redirected.
struct ListenerPorts {
  std::uint16_t v4 = 0;
  std::optional<std::uint16_t> v6;
};

// Whether a text may name our table: a letter, then up to 63 letters, digits or "_".
bool is_table_name(std::string_view name);

// Destinations that are never intercepted: private, shared, link-local, loopback, multicast
// and reserved ranges.
inline constexpr std::string_view kLocalBlocks4 =
    "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
    "192.168.0.0/16, 224.0.0.0/3";
inline constexpr std::string_view kLocalBlocks6 = "::/127, fc00::/7, fe80::/10, ff00::/8";

// The whole table, replacing what it held in the same transaction. Of the group's traffic to
// port 53 outside local blocks, only that to `resolvers` goes its way; the rest of it is
// refused where the rules touch its protocol. Fails on a table name that is not plain, group 0
// or port 0.
Result<std::string, std::string> browser_table_script(
    std::string_view table, gid_t group, const BrowserRules& rules, const ListenerPorts& ports,
    const std::vector<asio::ip::address>& resolvers);

// Deletes the table; nothing to do when it is not there.
std::string remove_table_script(std::string_view table);

}  // namespace qv::netext::browser
