#pragma once

// Split-tunnel routes: the rules the host keeps from the user's split-tunnel choice, and the
// resolution of the choice's domains into routes, remembered for an hour in "split.json".
//
// Plain values and pure functions; the host guards its rules and resolution with "split lock".

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/ipc/split_tunnel.hpp"
#include "qv/json/error.hpp"
#include "qv/split_rules/split_rules.hpp"
#include "qv/tunnel/ip_prefix.hpp"

namespace qv::vpn_core::split {

using split_rules::covers;
using split_rules::domain_of;
using split_rules::kMaxApps;
using split_rules::kMaxDomains;
using split_rules::kMaxNameBytes;
using split_rules::kMaxQuotedText;
using split_rules::kMaxRanges;
using split_rules::range_of;
using split_rules::refusal;
using split_rules::size_refusal;

// At most this many domain routes are applied.
inline constexpr std::size_t kMaxDomainRoutes = 200;
// A domain route not seen for longer than this, in seconds, is forgotten.
inline constexpr std::uint64_t kRouteLifeSeconds = 3600;

// What the host carries out of a split-tunnel choice. Both lists keep the choice's order,
// without repeats; a choice that is not enabled gives empty rules.
struct Rules {
  std::vector<tunnel::IpPrefix> ranges;  // networks, host bits cleared
  std::vector<std::string> domains;      // normalised by `domain_of`
  bool apps_bypass = false;              // mode "exclude" naming at least one app

  friend bool operator==(const Rules&, const Rules&) = default;
};

Rules rules(const ipc::SplitTunnel& choice);

// The host names to look up for a domain: the domain, and its "www." name unless it is one.
std::vector<std::string> hosts(const std::string& domain);

// The routes to which a domain list resolved, each with the last time it was seen (whole
// seconds since 1970). Routes are IPv4 /24 networks and IPv6 host prefixes, in the text form
// of `tunnel::IpPrefix`.
struct Resolved {
  std::vector<std::string> domains;
  std::map<std::string, std::uint64_t> routes;

  // The routes of `for_domains`: empty when they are not `domains`, else the 200 seen last
  // (ties by text) that read as prefixes, ordered by text.
  std::vector<tunnel::IpPrefix> routes_for(const std::vector<std::string>& for_domains) const;

  // Records the addresses of `for_domains` seen at `now`: a new domain list starts afresh,
  // routes older than an hour and beyond the 200 newest are dropped. True when the routes
  // changed (always after a new domain list).
  bool update(const std::vector<std::string>& for_domains,
              const std::vector<asio::ip::address>& addresses, std::uint64_t now);

  // Writes the compact form over the file in place; a failure is logged, not returned.
  void save(const std::filesystem::path& path) const;

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// {"domains":[...],"routes":{"<route>":<time>,...}}, routes in text order.
std::string to_json(const Resolved& resolved);

// Both keys optional, other keys skipped; a key given twice fails, as does a route time that
// is not an unsigned integer.
json::Result<Resolved> parse_resolved(std::string_view text);

// The resolution kept in the file; empty when the file is missing or does not read.
Resolved load_resolved(const std::filesystem::path& path);

}  // namespace qv::vpn_core::split
