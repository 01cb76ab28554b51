#pragma once

// The nftables script of an interception, made only from parsed values: addresses that parse
// as addresses, prefixes within their family, numeric ports and our own names and marks.

#include <cstdint>
#include <string>

#include "qv/base/result.hpp"
#include "qv/netext/interception.hpp"

namespace qv::netext::network {

// The listeners' ports; none where there is no listener (IPv6 off, say), and then nothing of
// that family and protocol is intercepted.
struct InterceptionPorts {
  std::uint16_t tcp4 = 0;
  std::optional<std::uint16_t> tcp6;
  std::optional<std::uint16_t> udp4;
  std::optional<std::uint16_t> udp6;
};

// The whole table: the output hook marks what the settings cover, prerouting hands the marked
// packets to the listeners. Fails on a rule whose address or port does not parse.
Result<std::string, std::string> interception_script(const InterceptionOptions& options,
                                                     const ProxyNetworkSettings& settings,
                                                     const InterceptionPorts& ports);

}  // namespace qv::netext::network
