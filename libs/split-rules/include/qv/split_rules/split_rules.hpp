#pragma once

// The rules a split-tunnel choice must keep: which texts name an address range or a domain,
// and why a choice cannot be carried out. Shared by the VPN core, which applies a choice, and
// the desktop app, which stores one while the core is not running. Pure functions.

#include <asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qv/ipc/split_tunnel.hpp"
#include "qv/tunnel/ip_prefix.hpp"

namespace qv::split_rules {

// The network of an address range such as "10.1.2.3/8" (gives 10.0.0.0/8); none for a text
// that is not a prefix or has prefix length 0. A bare address gives its host prefix.
std::optional<tunnel::IpPrefix> range_of(std::string_view text);

// The domain named by a text such as " HTTPS://WWW.Example.COM/path " (gives
// "www.example.com"); none for a text that does not name a domain.
std::optional<std::string> domain_of(std::string_view text);

// Whether `address` lies in `network`: same family, equal under the network's prefix mask.
bool covers(const tunnel::IpPrefix& network, const asio::ip::address& address);

// The most entries a choice may have in each list: "too many IP ranges (N; at most 1024)"
// and the like otherwise.
inline constexpr std::size_t kMaxRanges = 1024;
inline constexpr std::size_t kMaxDomains = 256;
inline constexpr std::size_t kMaxApps = 256;
// The longest app name, app signature field or group location, in bytes.
inline constexpr std::size_t kMaxNameBytes = 4096;
// A refused range or domain is quoted up to this many bytes.
inline constexpr std::size_t kMaxQuotedText = 256;

// Why a list of `count` IP ranges is too long to take ("too many IP ranges (N; at most
// 1024)"), or none.
std::optional<std::string> ranges_refusal(std::size_t count);

// Why the choice's lists, or a name in them, are too long to take, or none.
std::optional<std::string> size_refusal(const ipc::SplitTunnel& choice);

// Why this system cannot carry out the choice, or none: lists over their bounds, a range or a
// domain that does not read, a mode or app list this system does not offer.
std::optional<std::string> refusal(const ipc::SplitTunnel& choice);

}  // namespace qv::split_rules
