#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/secure_buffer.hpp"

// The client profile the library speaks: exactly the directives the engine adapter writes.
namespace qv::openvpn_core {

struct Profile {
  std::string remote_host;
  std::uint16_t remote_port = 0;
  bool tcp = false;
  std::string server_name;          // verify-x509-name's subject common name
  bool require_server_eku = false;  // remote-cert-tls server
  std::vector<std::string> data_ciphers;
  int tun_mtu = 1500;
  bool block_ipv6 = false;
  std::string ca_pem;
  std::string cert_pem;
  base::SecureString key_pem;
  base::SecureString tls_crypt_v2_pem;
};

// The profile, or the name of the first directive or block it cannot accept (never its text).
std::expected<Profile, std::string> parse_profile(std::string_view text);

}  // namespace qv::openvpn_core
