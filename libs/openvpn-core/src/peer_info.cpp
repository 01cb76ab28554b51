/*
 * Formats how the client describes itself in its key message: IV_ variables, one per line, and a
 * comma-separated options string.
 */
#include "peer_info.hpp"

#include <fmt/format.h>

namespace qv::openvpn_core {

std::string peer_info(const std::vector<std::string>& data_ciphers, int tun_mtu) {
  std::string ciphers;
  for (const auto& cipher : data_ciphers) {
    if (!ciphers.empty()) ciphers += ':';
    ciphers += cipher;
  }
  // The four IV_PROTO bits add up to 2 + 8 + 64 + 128 = 202.
  return fmt::format(
      "IV_VER=3.qv\nIV_PLAT=linux\nIV_NCP=2\nIV_TCPNL=1\nIV_PROTO={}\nIV_CIPHERS={}\nIV_MTU={}\n",
      kProtoDataV2 | kProtoTlsKeyExport | kProtoDnsOption | kProtoCcExitNotify, ciphers, tun_mtu);
}

std::string link_protocol(bool tcp, bool ipv6) {
  return fmt::format("{}v{}", tcp ? "TCP" : "UDP", ipv6 ? 6 : 4);
}

std::string options_string(bool tcp, bool ipv6, int tun_mtu) {
  // An MTU of 1500 over IPv4 gives link-mtu 1549, with proto UDPv4 or TCPv4_CLIENT.
  return fmt::format(
      "V4,dev-type tun,link-mtu {},tun-mtu {},proto {}{},keydir 1,cipher AES-256-GCM,"
      "auth [null-digest],keysize 256,key-method 2,tls-client",
      tun_mtu + 49, tun_mtu, link_protocol(tcp, ipv6), tcp ? "_CLIENT" : "");
}

}  // namespace qv::openvpn_core
