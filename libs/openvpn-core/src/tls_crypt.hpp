#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control_packet.hpp"
#include "qv/base/secure_buffer.hpp"

// tls-crypt-v2 on the client: the client key block (the key Kc and the server-wrapped WKc) and
// the wrapping of every control packet with Kc (HMAC-SHA256 over the clear packet, the tag's
// first 16 bytes as the AES-256-CTR IV).
namespace qv::openvpn_core {

inline constexpr std::size_t kTlsCryptKeySize = 256;  // two directions of cipher and HMAC keys
inline constexpr std::size_t kTlsCryptTagSize = 32;
inline constexpr std::size_t kTlsCryptPidSize = 8;  // packet id and time
inline constexpr std::size_t kTlsCryptOverhead =
    kOpcodeHeaderSize + kTlsCryptPidSize + kTlsCryptTagSize;

struct TlsCryptV2ClientKey {
  base::SecureBuffer key;             // Kc, kTlsCryptKeySize bytes
  std::vector<std::uint8_t> wrapped;  // WKc as it goes on the wire, its length field last
};

// The "OpenVPN tls-crypt-v2 client key" PEM block.
std::expected<TlsCryptV2ClientKey, std::string> parse_tls_crypt_v2_client_key(std::string_view pem);

struct Unwrapped {
  std::array<std::uint8_t, kOpcodeHeaderSize> header;
  std::vector<std::uint8_t> body;
};

class TlsCrypt {
 public:
  // The client's directions of `key` (kTlsCryptKeySize bytes).
  explicit TlsCrypt(std::span<const std::uint8_t> key);

  // header | packet id | time | tag | encrypted body.
  std::vector<std::uint8_t> wrap(std::span<const std::uint8_t, kOpcodeHeaderSize> header,
                                 std::span<const std::uint8_t> body, std::uint32_t now);
  // Nothing when the packet is short, its tag is wrong or its packet id was seen.
  std::optional<Unwrapped> unwrap(std::span<const std::uint8_t> packet);

 private:
  bool fresh(std::uint32_t packet_id);

  base::SecureBuffer encrypt_key_, encrypt_hmac_, decrypt_key_, decrypt_hmac_;
  std::uint32_t next_packet_id_ = 1;
  std::uint32_t highest_seen_ = 0;
  std::uint64_t seen_window_ = 0;  // bit i: highest_seen_ - i was seen
};

}  // namespace qv::openvpn_core
