/*
 * Makes and checks signed tickets that admit a holder to one named node until an expiry time.
 * Signing lays out version, expiry, value and node name, signs them behind a fixed context with
 * Ed25519, appends the signature and encodes the whole as base64url. Verifying goes the other way:
 * it decodes, tries the signature against each given key, and only then reads the fields. Both
 * directions build the signed bytes through the same function, and the byte offsets below must
 * match the order in which signing appends.
 */
#include "qv/stealth_proto/ticket.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "qv/base/encoding.hpp"
#include "qv/base/text.hpp"

namespace qv::stealth_proto::ticket {
namespace {

// Byte 0 is the version, the expiry takes bytes 1 to 8, the value bytes 9 to 40, and byte 41 holds
// the length of the node name that starts at 42. The signature follows the name, so its place
// depends on that length.
constexpr std::size_t kExpiryOffset = 1;
constexpr std::size_t kValueOffset = 9;
constexpr std::size_t kLengthOffset = 41;
constexpr std::size_t kNodeOffset = 42;
// 32 bytes are 256 bits, which need 43 base64 characters of 6 bits without padding.
constexpr std::size_t kKeyTextSize = 43;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Gives a null pointer when OpenSSL refuses the seed; sign and public_key both test for it.
Pkey private_key(const Key& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Ed25519 hashes internally and signs in one call, so the digest argument is null and there is no
// update step. `size` goes in as the room available and comes back as the length written.
std::optional<std::vector<std::uint8_t>> signature_of(EVP_PKEY* key,
                                                      std::span<const std::uint8_t> signed_bytes) {
  const MdCtx context(EVP_MD_CTX_new());
  std::vector<std::uint8_t> signature(kSignatureSize);
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, signed_bytes.data(),
                     signed_bytes.size()) != 1 ||
      size != kSignatureSize) {
    return std::nullopt;
  }
  return signature;
}

// OpenSSL reports a wrong signature and an internal failure with different values; comparing with
// 1 turns both into a refusal.
bool signature_checks(const Key& public_key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> signed_bytes) {
  const Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const MdCtx context(EVP_MD_CTX_new());
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), signed_bytes.data(),
                          signed_bytes.size()) == 1;
}

// Most significant byte first: 0x0102 is written as six zero bytes, then 01 and 02. read_u64 must
// keep the same order.
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Needs at least 8 bytes, since first(8) has no check of its own. Bytes after the eighth are
// ignored.
std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes.first(8)) value = value << 8 | byte;
  return value;
}

// The checks after the signature: the node named exactly, the size exact, the time before
// the expiry.
std::optional<Ticket> admitted(std::span<const std::uint8_t> ticket, std::string_view node,
                               std::uint64_t now) {
  // Reading this byte is within bounds only because verify has already required kMinSize bytes.
  const std::size_t length = ticket[kLengthOffset];
  // With the exact size required, no extra bytes can sit between the name and the signature.
  if (length != node.size() || ticket.size() != kMinSize + length) return std::nullopt;
  const auto name = ticket.subspan(kNodeOffset, length);
  // The projection makes both sides unsigned. Without it a name byte such as 0xC3 would compare as
  // 195 against a negative char and never match.
  if (!std::ranges::equal(name, node, {}, {},
                          [](char c) { return static_cast<std::uint8_t>(c); })) {
    return std::nullopt;
  }
  const std::uint64_t expires = read_u64(ticket.subspan(kExpiryOffset));
  // The expiry second itself is already too late: with expires 100, 99 passes and 100 does not.
  if (now >= expires) return std::nullopt;
  Ticket admitted{std::string(node), expires, {}};
  std::ranges::copy(ticket.subspan(kValueOffset, admitted.value.size()), admitted.value.begin());
  return admitted;
}

}  // namespace

// The node length is stored in one byte, so the kMaxNode check has to come before the cast below.
// The result is text; failures come back as errors for the name or the key.
Result<std::string> sign(std::string_view node, std::uint64_t expires, const Value& value,
                         const Key& seed) {
  if (node.size() > kMaxNode) return unexpected(too_long("node name"));
  const Pkey key = private_key(seed);
  if (!key) return unexpected(malformed("signing key"));

  std::vector<std::uint8_t> ticket;
  ticket.reserve(kMinSize + node.size());
  ticket.push_back(kVersion);
  append_u64(ticket, expires);
  ticket.insert(ticket.end(), value.begin(), value.end());
  ticket.push_back(static_cast<std::uint8_t>(node.size()));
  ticket.insert(ticket.end(), node.begin(), node.end());
  // Signed before the signature is appended, because verify cuts the signature off and checks what
  // remains.
  const auto signature = signature_of(key.get(), message(ticket));
  if (!signature) return unexpected(malformed("signing key"));
  ticket.insert(ticket.end(), signature->begin(), signature->end());
  return base::base64url_encode(ticket);
}

// Each reason for refusal gives the same empty result. The first key whose signature checks
// decides the outcome: a wrong node or a past expiry is then final and later keys are not tried.
// Without keys nothing is admitted.
std::optional<Ticket> verify(std::string_view text, std::span<const Key> keys,
                             std::string_view node, std::uint64_t now) {
  // Limits the work of decoding before any of the text has been checked.
  if (text.size() > kMaxText) return std::nullopt;
  const auto decoded = base::base64url_decode(text);
  // The size test must precede the version byte and the first() and last() calls below, which need
  // that many bytes.
  if (!decoded || decoded->size() < kMinSize || (*decoded)[0] != kVersion) return std::nullopt;
  const std::span<const std::uint8_t> ticket(*decoded);
  const auto body = ticket.first(ticket.size() - kSignatureSize);
  const auto signature = ticket.last(kSignatureSize);
  const auto signed_bytes = message(body);
  for (const Key& key : keys) {
    if (signature_checks(key, signature, signed_bytes)) return admitted(ticket, node, now);
  }
  return std::nullopt;
}

// The context in front ties a signature to this use, so one made by the same key over the bare
// body does not check here. Changing it makes tickets already issued fail.
std::vector<std::uint8_t> message(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kContextSize + body.size(), 0);  // the context's zero included
  std::ranges::copy(kContextText, out.begin());
  std::ranges::copy(body, out.begin() + kContextSize);
  return out;
}

// White space around the text is dropped, so a key read with its line end is accepted. The decoded
// size is checked before the copy into the fixed array.
Result<Key> key_from_text(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.size() != kKeyTextSize) return unexpected(malformed("key"));
  const auto decoded = base::base64url_decode(text);
  if (!decoded || decoded->size() != Key{}.size()) return unexpected(malformed("key"));
  Key key{};
  std::ranges::copy(*decoded, key.begin());
  return key;
}

// Derives the verifying half from the signing seed; the result is what belongs in the keys given
// to verify.
Result<Key> public_key(const Key& seed) {
  const Pkey key = private_key(seed);
  Key out{};
  std::size_t size = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 ||
      size != out.size()) {
    return unexpected(malformed("signing key"));
  }
  return out;
}

}  // namespace qv::stealth_proto::ticket
