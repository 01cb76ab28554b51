/*
 * Encrypts and authenticates control packets with a shared key, and reads that key from its PEM
 * text. `wrap` computes an HMAC tag over the header, packet id, time and clear body, then encrypts
 * the body with the tag's first 16 bytes as the AES-CTR IV. `unwrap` therefore has to decrypt
 * before it can check the tag. `fresh` tracks received packet ids and runs only once the tag
 * matches, so a packet with a wrong tag cannot move the window.
 */
#include "tls_crypt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "qv/base/encoding.hpp"

namespace qv::openvpn_core {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN OpenVPN tls-crypt-v2 client key-----";
constexpr std::string_view kPemEnd = "-----END OpenVPN tls-crypt-v2 client key-----";
constexpr std::size_t kKeyPart = 32;  // bytes of each 64-byte slot that AES-256 and SHA-256 use
// A wrapped key holds at least a tag and the two-byte length at its end.
constexpr std::size_t kMinWrappedSize = kTlsCryptTagSize + 2;
constexpr std::size_t kMaxWrappedSize = 1024;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// CTR mode is its own inverse, so both wrap and unwrap call this. It adds no padding: `out` needs
// exactly as many bytes as `in`, and no final step is required.
bool aes_ctr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
             std::span<const std::uint8_t> in, std::uint8_t* out) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  return context &&
         EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) ==
             1 &&
         (in.empty() || EVP_EncryptUpdate(context.get(), out, &written, in.data(),
                                          static_cast<int>(in.size())) == 1);
}

std::array<std::uint8_t, kTlsCryptTagSize> tag_of(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, kTlsCryptTagSize> tag{};
  // The one-shot HMAC call takes a single range, so both parts are joined; the copy holds the
  // clear body and is wiped afterwards.
  std::vector<std::uint8_t> data(head.begin(), head.end());
  data.insert(data.end(), body.begin(), body.end());
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), tag.data(),
       &size);
  base::wipe(data.data(), data.size());
  return tag;
}

std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift, as a plain byte would become a signed int and could
  // overflow at 24 bits.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

std::expected<TlsCryptV2ClientKey, std::string> parse_tls_crypt_v2_client_key(
    std::string_view pem) {
  const auto begin = pem.find(kPemBegin);
  const auto end = pem.find(kPemEnd);
  // An end marker before the begin marker would make the length below wrap around.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::unexpected("the tls-crypt-v2 client key is not a PEM block");
  }
  base::SecureString text;
  for (const char c : pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    // The base64 text is broken into lines, so blanks are dropped before decoding.
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text.push_back(c);
  }
  auto decoded = base::base64_decode_secret(text.view());
  if (!decoded) return std::unexpected("the tls-crypt-v2 client key is not base64");
  const auto bytes = decoded->span();
  if (bytes.size() < kTlsCryptKeySize + kMinWrappedSize ||
      bytes.size() > kTlsCryptKeySize + kMaxWrappedSize) {
    return std::unexpected("the tls-crypt-v2 client key has a wrong size");
  }
  const auto wrapped = bytes.subspan(kTlsCryptKeySize);
  // The last two bytes give the wrapped key's length, high byte first and counting themselves:
  // 0x01 0x2B means 299 bytes in all.
  const std::size_t length = (std::size_t{wrapped[wrapped.size() - 2]} << 8) | wrapped.back();
  if (length != wrapped.size()) {
    return std::unexpected("the tls-crypt-v2 client key's wrapped key has a wrong length");
  }
  return TlsCryptV2ClientKey{base::SecureBuffer(bytes.first(kTlsCryptKeySize)),
                             std::vector<std::uint8_t>(wrapped.begin(), wrapped.end())};
}

// The key must have at least 224 bytes, since the last slice starts at 192 and takes 32; subspan
// does not check this.
TlsCrypt::TlsCrypt(std::span<const std::uint8_t> key)
    // The server sends with the first half of the key and the client with the second; each
    // half is a 64-byte cipher slot and a 64-byte HMAC slot.
    : encrypt_key_(key.subspan(128, kKeyPart)),
      encrypt_hmac_(key.subspan(192, kKeyPart)),
      decrypt_key_(key.subspan(0, kKeyPart)),
      decrypt_hmac_(key.subspan(64, kKeyPart)) {}

std::vector<std::uint8_t> TlsCrypt::wrap(std::span<const std::uint8_t, kOpcodeHeaderSize> header,
                                         std::span<const std::uint8_t> body, std::uint32_t now) {
  std::vector<std::uint8_t> out(kTlsCryptOverhead + body.size());
  std::ranges::copy(header, out.begin());
  // Each packet takes a new id, as a receiver with a window like the one in `fresh` drops repeats.
  const std::uint32_t packet_id = next_packet_id_++;
  for (int i = 0; i < 4; ++i) {
    out[kOpcodeHeaderSize + i] = static_cast<std::uint8_t>(packet_id >> (24 - 8 * i));
    out[kOpcodeHeaderSize + 4 + i] = static_cast<std::uint8_t>(now >> (24 - 8 * i));
  }
  const auto head = std::span(out).first(kOpcodeHeaderSize + kTlsCryptPidSize);
  // The tag covers the header, id and time already written to `out`, so those must be filled in
  // first.
  const auto tag = tag_of(encrypt_hmac_.span(), head, body);
  std::ranges::copy(tag, out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  if (!aes_ctr(encrypt_key_.span(), std::span(tag).first(16), body,
               out.data() + kTlsCryptOverhead)) {
    // An empty vector means failure; a wrapped packet is never empty, even with an empty body.
    return {};
  }
  return out;
}

std::optional<Unwrapped> TlsCrypt::unwrap(std::span<const std::uint8_t> packet) {
  // This one check keeps all the fixed slices below in range.
  if (packet.size() < kTlsCryptOverhead) return std::nullopt;
  const auto head = packet.first(kOpcodeHeaderSize + kTlsCryptPidSize);
  const auto tag = packet.subspan(head.size(), kTlsCryptTagSize);
  const auto encrypted = packet.subspan(kTlsCryptOverhead);
  Unwrapped result{};
  std::ranges::copy(packet.first(kOpcodeHeaderSize), result.header.begin());
  result.body.resize(encrypted.size());
  if (!aes_ctr(decrypt_key_.span(), tag.first(16), encrypted, result.body.data()))
    return std::nullopt;
  const auto expected = tag_of(decrypt_hmac_.span(), head, result.body);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(expected.data(), tag.data(), kTlsCryptTagSize) != 0) return std::nullopt;
  if (!fresh(get32(packet.data() + kOpcodeHeaderSize))) return std::nullopt;
  return result;
}

// Bit n of seen_window_ stands for id highest_seen_ - n. After 10, packet 12 shifts the window by
// 2 and sets bit 0; 11 then has age 1 and a clear bit, so it is accepted once and refused the
// second time.
bool TlsCrypt::fresh(std::uint32_t packet_id) {
  if (packet_id == 0) return false;
  if (packet_id > highest_seen_) {
    const auto shift = packet_id - highest_seen_;
    // Shifting a 64-bit value by 64 or more is undefined, and after such a jump no earlier id is
    // in range anyway.
    seen_window_ = shift >= 64 ? 0 : seen_window_ << shift;
    seen_window_ |= 1;
    highest_seen_ = packet_id;
    return true;
  }
  const auto age = highest_seen_ - packet_id;
  // Ids 64 or more behind are refused unseen; testing age first also keeps the shift valid.
  if (age >= 64 || (seen_window_ >> age & 1) != 0) return false;
  seen_window_ |= std::uint64_t{1} << age;
  return true;
}

}  // namespace qv::openvpn_core
