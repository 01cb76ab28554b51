#pragma once

// nftables changes, each one script run as a single transaction by Debian's nft program in a
// short-lived child. libnftables waits for netlink with select(), which aborts a process whose
// socket has a descriptor number of FD_SETSIZE (1024) or more; the child starts with only its
// standard descriptors, so its socket's number stays low however many this process holds.
//
// Each call works in the network namespace of the calling thread, and waits for the child.

#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::netext::network {

// Where Debian's nftables package installs the program; never looked up in PATH.
inline constexpr std::string_view kNftProgram = "/usr/sbin/nft";

// Runs one nft script as a single transaction; the error starts with `doing`, followed by
// nft's own error text.
Result<void, std::string> run_nft(std::string_view doing, const std::string& script);

}  // namespace qv::netext::network
