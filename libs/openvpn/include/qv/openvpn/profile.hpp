#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/secure_buffer.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/protocol_descriptor.hpp"

// The OpenVPN profile text: built in memory from a peer offer for each connection step, checked
// before the core sees it, and wiped when it is dropped. It is never read from or written to a
// file.
namespace qv::openvpn {

// What the profile template needs.
struct ClientProfile {
  asio::ip::address address;
  std::uint16_t port = 0;
  bool tcp = false;
  std::string server_name;
  std::uint16_t mtu = 0;
  std::string ca;
  std::string cert;
  std::string tls_crypt_v2;

  // The ten directives and the "ca", "cert" and "tls-crypt-v2" blocks; nothing when a value
  // cannot be written safely (port 0, an MTU outside 576..9000, a server name with characters
  // other than ASCII letters, digits, "-", "_" and ".", a PEM text holding "<", ">" or NUL or not
  // beginning with "-----BEGIN ").
  std::optional<std::string> build() const;
};

// A profile with the device key it needs; both texts are wiped when the record goes.
struct Config {
  base::SecureString profile;
  base::SecureString key;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);

  static Config make(std::string_view profile, std::string_view key);

  // The text the core receives: the profile, a second "block-ipv6" and the key as an inline
  // "<key>" block. Nothing when the profile or the key is refused: a NUL byte, a profile over
  // 1 MiB, an unknown or unterminated inline block, a directive that reads files, weakens
  // the profile or adds a second key, anything but one "remote", a key that is not PEM or
  // holds "</key>".
  std::optional<base::SecureString> content() const;
};

// The largest profile text content() accepts.
inline constexpr std::size_t kMaxProfileBytes = 1'048'576;

// The profile of a connection step: the offer's OpenVPN transport, the device key, the port and
// protocol the connector chose, and the tunnel MTU. Setup errors, first failing check first:
// "invalid OpenVPN descriptor", "invalid OpenVPN port", "the OpenVPN port is not offered by the
// server", "invalid OpenVPN address" (host names are not resolved), "the OpenVPN device key is
// missing", "the OpenVPN profile is invalid".
Result<Config, vpn::Error> build_config(const vpn::ProtocolDescriptor& target, std::uint16_t mtu,
                                        std::chrono::nanoseconds timeout);

}  // namespace qv::openvpn
