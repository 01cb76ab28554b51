#pragma once

#include <string>
#include <string_view>

namespace qv::local_service {

// SHA-256 of `text` in URL-safe Base64 without padding (a PKCE S256 challenge).
std::string sha256_base64url(std::string_view text);

// SHA-256 of `text` in lower-case hex (a hashed nonce).
std::string sha256_hex(std::string_view text);

}  // namespace qv::local_service
