#pragma once

#include "qv/base/secure_buffer.hpp"
#include "qv/tunnel/key.hpp"

namespace qv::tunnel {

// Appends the key as 64 lower-case hexadecimal digits, two per byte in byte order.
inline void append_hex(base::SecureString& out, const Key& key) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (const auto byte : key.bytes()) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
}

}  // namespace qv::tunnel
