#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"

// The texts of wireguard-go's configuration protocol (the "set=1" and "get=1" operations on
// its control socket) for the service's server. Every key and address is checked before it
// goes into a text, so that no outside value can add a line of its own; messages never quote a
// key.
namespace qv::local_service {

// A peer as the server admits it.
struct ServerPeer {
  std::string public_key;                // standard Base64
  std::vector<std::string> allowed_ips;  // "10.64.0.2/32", "fd00:64::2/128"
};

// The lower-case hex form of a Base64 WireGuard key (32 bytes).
Result<std::string, std::string> key_hex(std::string_view base64_key);

// Whether `text` is an IPv4 or IPv6 address with a prefix length that fits it.
bool is_allowed_ip(std::string_view text);

// Sets the private key and listen port and replaces all peers with `peers`.
Result<std::string, std::string> uapi_configure_device(std::string_view private_key,
                                                       std::uint16_t listen_port,
                                                       const std::vector<ServerPeer>& peers);
// Adds the peer, or replaces the allowed IPs of the peer with that key.
Result<std::string, std::string> uapi_set_peer(const ServerPeer& peer);
Result<std::string, std::string> uapi_remove_peer(std::string_view public_key);

// The request that reads the configuration back.
inline constexpr std::string_view kUapiGet = "get=1\n\n";

// Whether an answer is complete: it ends with an empty line.
bool uapi_answer_complete(std::string_view answer);

// Success for an answer whose last line before the empty one is "errno=0".
Result<void, std::string> read_uapi_errno(std::string_view answer);

}  // namespace qv::local_service
