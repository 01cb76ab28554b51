#pragma once

#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

namespace qv::tunnel {

// Standard Base64 (RFC 4648, "+" and "/") read strictly: the length is a multiple of four,
// the last group carries exactly the "=" it needs, and the bits left over after the last
// byte are zero. The failure text names offsets and lengths only, never the symbols, so
// that a key cannot leak through it.
qv::Result<base::SecureBuffer, std::string> decode_base64_strict(std::string_view text);

}  // namespace qv::tunnel
