#pragma once

// Strict reverse-path filtering (rp_filter=1) drops the replies to the extension's marked
// sockets: their source is checked against a route lookup without the mark, which sends it
// into the tunnel. The mark filter copies the socket mark of outgoing packets into their
// connection and back onto its replies (an nftables table of our own), and src_valid_mark
// makes the check use that mark. Both are built only from values we own: the table's name
// and the mark number.
//
// Each call works in the network namespace of the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nft_script.hpp"
#include "qv/base/result.hpp"

namespace qv::netext::network {

// The nftables table (family inet) the mark filter uses.
inline constexpr std::string_view kMarkTable = "quorvel_mark";

// The sysctl that lets the reverse-path check use a packet's mark, and the value we set.
inline constexpr std::string_view kSrcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// Adds the table (replacing its rules when it is there already).
Result<void, std::string> install_mark_filter(std::uint32_t mark);
// Deletes the table; nothing to do when it is not there.
Result<void, std::string> remove_mark_filter();

// A sysctl's value (its text without the line end); writing sets it.
Result<std::string, std::string> read_sysctl(std::string_view path);
Result<void, std::string> write_sysctl(std::string_view path, std::string_view value);

}  // namespace qv::netext::network
