/*
 * Holds the two encoders the enrollment is written with: der() wraps content in a tag and length
 * and can be nested, and pem() turns finished bytes into labelled Base64 text.
 */
#include <openssl/evp.h>

#include <array>

#include "qv/vpn/enrollment.hpp"

namespace qv::vpn {
namespace {

constexpr std::size_t kPemLineBytes = 48;  // 64 Base64 characters

}  // namespace

std::vector<std::uint8_t> der(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out;
  out.reserve(content.size() + 2 + sizeof(std::size_t));
  out.push_back(tag);
  // Lengths below 128 fit in one byte. Longer ones get a count byte with the top bit set, then the
  // length, big-endian without leading zeros: 300 bytes of content give 82 01 2C.
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    std::array<std::uint8_t, sizeof(std::size_t)> length{};
    std::size_t used = 0;
    for (auto rest = content.size(); rest != 0; rest >>= 8) {
      length[length.size() - 1 - used++] = static_cast<std::uint8_t>(rest & 0xFF);
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | used));
    out.insert(out.end(), length.end() - static_cast<std::ptrdiff_t>(used), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

base::SecureString pem(std::string_view label, std::span<const std::uint8_t> bytes) {
  const std::size_t lines = (bytes.size() + kPemLineBytes - 1) / kPemLineBytes;
  base::SecureString out;
  // The 32 fixed characters of the two label lines are counted as 2 * 16, and each full line takes
  // 64 characters and a newline.
  out.reserve(2 * (label.size() + 16) + lines * 65);
  out.append("-----BEGIN ");
  out.append(label);
  out.append("-----\n");
  // One line's Base64 and its NUL; wiped since the bytes may be a private key.
  std::array<char, 65> line{};
  const base::WipeOnExit wipe_line(line);
  for (std::size_t at = 0; at < bytes.size(); at += kPemLineBytes) {
    // 48 is a multiple of 3, so "=" padding can appear only on the last line.
    const auto piece = bytes.subspan(at, std::min(kPemLineBytes, bytes.size() - at));
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), piece.data(),
                                     static_cast<int>(piece.size()));
    out.append(std::string_view(line.data(), static_cast<std::size_t>(size)));
    out.push_back('\n');
  }
  out.append("-----END ");
  out.append(label);
  out.append("-----\n");
  return out;
}

}  // namespace qv::vpn
