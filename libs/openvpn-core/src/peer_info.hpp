#pragma once

#include <string>
#include <vector>

// What the client tells the server about itself in key method 2.
namespace qv::openvpn_core {

// IV_PROTO bits this client supports.
inline constexpr unsigned kProtoDataV2 = 1U << 1;
inline constexpr unsigned kProtoTlsKeyExport = 1U << 3;
inline constexpr unsigned kProtoDnsOption = 1U << 6;
inline constexpr unsigned kProtoCcExitNotify = 1U << 7;

std::string peer_info(const std::vector<std::string>& data_ciphers, int tun_mtu);
// The link's protocol as connection information names it: "UDPv4", "TCPv6", ...
std::string link_protocol(bool tcp, bool ipv6);
// The options string of key method 2 (only logged by current servers).
std::string options_string(bool tcp, bool ipv6, int tun_mtu);

}  // namespace qv::openvpn_core
