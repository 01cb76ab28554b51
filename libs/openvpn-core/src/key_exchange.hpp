#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv/base/secure_buffer.hpp"

// Key method 2: the client's and the server's key-source messages sent inside TLS, and the data
// channel's 256-byte key block made from them (TLS1 PRF) when the keying material exporter is
// not agreed.
namespace qv::openvpn_core {

inline constexpr std::size_t kKeyBlockBytes = 256;
inline constexpr std::string_view kExporterLabel = "EXPORTER-OpenVPN-datakeys";

struct ClientKeySource {
  base::SecureBuffer pre_master;  // 48 bytes
  base::SecureBuffer random1;     // 32 bytes
  base::SecureBuffer random2;     // 32 bytes
};

struct ServerKeySource {
  base::SecureBuffer random1;
  base::SecureBuffer random2;
  std::string options;
};

std::expected<ClientKeySource, std::string> make_client_key_source();

// The client's message: key source, options string, no user name or password, peer info.
base::SecureBuffer client_key_message(const ClientKeySource& source, std::string_view options,
                                      std::string_view peer_info);

// The server's message; nothing until all of it has arrived, an error when it is malformed.
// `consumed` is how many bytes it took.
std::expected<std::optional<ServerKeySource>, std::string> read_server_key_message(
    std::span<const std::uint8_t> text, std::size_t& consumed);

using SessionIdBytes = std::span<const std::uint8_t, 8>;
std::expected<base::SecureBuffer, std::string> prf_key_block(const ClientKeySource& client,
                                                             const ServerKeySource& server,
                                                             SessionIdBytes client_session,
                                                             SessionIdBytes server_session);

}  // namespace qv::openvpn_core
