/*
 * Draws bytes from OpenSSL's generator and writes them as lower-case hex, either plain or grouped
 * as a UUID.
 */
#include "random_text.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace qv::local_service {
namespace {

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  // A failing generator leaves nothing safe to hand out; the service is a test tool.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return bytes;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // The high half goes first, so 0xa7 becomes "a7" and n bytes give 2n digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  return hex(random_bytes(bytes));
}

std::string random_uuid() {
  auto bytes = random_bytes(16);
  // The version sits in the high half of byte 6: 0xff becomes 0x4f.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The variant is the top two bits of byte 8: 0xff becomes 0xbf, so its first digit is 8, 9, a or
  // b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  const std::string text = hex(bytes);
  return text.substr(0, 8) + '-' + text.substr(8, 4) + '-' + text.substr(12, 4) + '-' +
         text.substr(16, 4) + '-' + text.substr(20);
}

}  // namespace qv::local_service
