#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qv/api/transport.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/vpn/error.hpp"

namespace qv::vpn {

// How an engine reaches one of its servers. The two port-less kinds are the extra entries of
// an IKEv2 descriptor; what they stand for is the engine's business, the list only validates.
enum class ServerKind : std::uint8_t { Udp = 0, Tcp = 1, PortlessA = 2, PortlessB = 3 };

struct ProtocolServer {
  asio::ip::address address;
  std::optional<std::uint16_t> port;
  ServerKind kind = ServerKind::Udp;

  friend bool operator==(const ProtocolServer&, const ProtocolServer&) = default;
};

// What an engine step names: the endpoint's OpenVpn or Ikev2 transport with the offer's key.
struct ProtocolDescriptor {
  api::Transport transport;
  // The offer's private key text (for OpenVPN the enrollment's PKCS#8 PEM); absent when the
  // offer's key is empty.
  std::optional<base::SecureString> client_key;
  std::optional<std::uint16_t> port;  // absent for IKEv2
  bool tcp = false;                   // false for a UDP port and for IKEv2

  // The descriptor of an engine step; an empty `private_key` gives no client key.
  static ProtocolDescriptor for_step(api::Transport transport, std::string_view private_key,
                                     std::optional<std::uint16_t> port, bool tcp);

  // The servers the engine will contact; the connector calls it to validate a descriptor
  // before starting. Setup "invalid engine descriptor" for a transport other than OpenVpn or
  // Ikev2; InvalidField "protocol address" when the transport's "address" is not an IP
  // address; Setup "invalid OpenVPN port" for an OpenVPN descriptor without a port or with 0.
  // OpenVPN gives one server (the port, UDP or TCP by the flag); IKEv2 gives UDP 500, UDP 4500
  // and the two port-less kinds.
  Result<std::vector<ProtocolServer>> servers() const;
};

}  // namespace qv::vpn
