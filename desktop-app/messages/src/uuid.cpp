/*
 * Makes a random UUID as 36 lowercase characters from OpenSSL's random bytes, and ends the process
 * if there are none.
 */
#include "qv/messages/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "qv/base/log.hpp"

namespace qv::messages {

std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    base::log::error("qv_app_lib::messages", "the system's random source failed");
    std::abort();
  }
  // Version 4 goes into the high half, so 0xab becomes 0x4b; the next line sets the variant, 0xff
  // becoming 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace qv::messages
