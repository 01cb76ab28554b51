/*
 * Seals outgoing packets and opens incoming ones with AEAD keys held in up to two slots.
 * DataKey::make splits a key block into a sending and a receiving context, and install puts the
 * result in the primary slot. seal uses the primary slot alone, while open picks the slot by the
 * key id in the first byte, so packets under the older key still open until retire_previous. Each
 * slot has its own send counter and replay window, because packet ids are tied to one key. The
 * OpenSSL contexts are changed by each packet, so one channel must not be used from two threads at
 * once.
 */
#include "data/data_channel.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "qv/base/secure_buffer.hpp"

namespace qv::openvpn_core::data {
namespace {

constexpr std::size_t kCipherPart = 64;
constexpr std::size_t kHmacPart = 64;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceSize = 12;
// The nonce is 12 bytes and the packet id supplies 4 of them, which leaves 8 to come from the key
// block.
constexpr std::size_t kImplicitIvSize = kNonceSize - kPacketIdSize;
constexpr std::size_t kV1HeaderSize = 1;
constexpr std::size_t kV2HeaderSize = 4;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* evp_cipher(Cipher cipher) {
  return cipher == Cipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = std::uint8_t(value >> 24);
  at[1] = std::uint8_t(value >> 16);
  at[2] = std::uint8_t(value >> 8);
  at[3] = std::uint8_t(value);
}

std::uint32_t get_u32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
         std::uint32_t(at[3]);
}

// Sets the cipher and key but no nonce. OpenSSL keeps the expanded key in the context, so seal and
// open pass just a nonce for each packet and skip the key schedule. Returns null when the context
// cannot be allocated or the cipher is refused.
CtxPtr keyed_context(Cipher cipher, const std::uint8_t* key, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), evp_cipher(cipher), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    return nullptr;
  return ctx;
}

}  // namespace

std::optional<Cipher> cipher_from_name(std::string_view name) {
  if (equal_ignoring_case(name, "AES-256-GCM")) return Cipher::Aes256Gcm;
  if (equal_ignoring_case(name, "CHACHA20-POLY1305")) return Cipher::Chacha20Poly1305;
  return std::nullopt;
}

std::string_view cipher_name(Cipher cipher) {
  return cipher == Cipher::Aes256Gcm ? "AES-256-GCM" : "CHACHA20-POLY1305";
}

std::string_view open_error_name(OpenError error) {
  switch (error) {
    case OpenError::Short:
      return "short packet";
    case OpenError::UnknownKey:
      return "unknown key id";
    case OpenError::Decrypt:
      return "authentication failed";
    case OpenError::Replay:
      return "replayed packet id";
    case OpenError::PacketIdExhausted:
      return "packet id exhausted";
  }
  return "unknown";
}

// Holds both directions of one key. It is defined here so that the header needs no OpenSSL types.
struct DataKey::State {
  CtxPtr send;
  CtxPtr receive;
  // The implicit nonce parts: [0, 8) sending, [8, 16) receiving.
  base::SecureBuffer implicit_iv{2 * kImplicitIvSize};
};

DataKey::DataKey(Cipher cipher, std::unique_ptr<State> state)
    : cipher_(cipher), state_(std::move(state)) {}
// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete State.
DataKey::DataKey(DataKey&&) noexcept = default;
DataKey& DataKey::operator=(DataKey&&) noexcept = default;
DataKey::~DataKey() = default;

std::expected<DataKey, std::string> DataKey::make(
    Cipher cipher, std::span<const std::uint8_t, kKeyBlockSize> block) {
  // Two keys of (cipher part, HMAC part); a client sends with the first, receives with the
  // second. The AEAD ciphers use the first 32 cipher bytes and the first 8 HMAC bytes.
  const std::uint8_t* out_key = block.data();
  // The block splits at 0 (sending cipher key), 64 (sending HMAC part), 128 (receiving cipher key)
  // and 192 (receiving HMAC part). Swapping the halves would make each side use the wrong key.
  const std::uint8_t* in_key = block.data() + kCipherPart + kHmacPart;
  auto state = std::make_unique<State>();
  state->send = keyed_context(cipher, out_key, true);
  state->receive = keyed_context(cipher, in_key, false);
  if (!state->send || !state->receive) {
    return std::unexpected(std::string("the data channel cipher ") +
                           std::string(cipher_name(cipher)) + " is not available");
  }
  std::memcpy(state->implicit_iv.data(), out_key + kCipherPart, kImplicitIvSize);
  std::memcpy(state->implicit_iv.data() + kImplicitIvSize, in_key + kCipherPart, kImplicitIvSize);
  static_assert(kKeyBytes <= kCipherPart);
  return DataKey(cipher, std::move(state));
}

// The mask keeps the 24 bits that the wire has room for; a larger value would spill into the
// opcode byte when seal combines the two.
DataChannel::DataChannel(std::uint32_t peer_id) : peer_id_(peer_id & kNoPeerId) {}
DataChannel::~DataChannel() = default;
DataChannel::DataChannel(DataChannel&&) noexcept = default;
DataChannel& DataChannel::operator=(DataChannel&&) noexcept = default;

void DataChannel::set_peer_id(std::uint32_t peer_id) {
  peer_id_ = peer_id & kNoPeerId;
}

void DataChannel::install(std::uint8_t key_id, DataKey key) {
  key_id &= 0x07;
  // With primary 1 and previous 0, installing 2 leaves primary 2 and previous 1, and key 0 is
  // freed. Installing 1 again replaces the primary and leaves the previous slot alone.
  if (primary_ && primary_->key_id != key_id) previous_ = std::move(primary_);
  if (previous_ && previous_->key_id == key_id) previous_.reset();
  primary_ = std::make_unique<Slot>(Slot{key_id, std::move(key), 0, {}});
}

void DataChannel::retire_previous() {
  previous_.reset();
}

bool DataChannel::has_key() const {
  return primary_ != nullptr;
}

std::optional<std::uint8_t> DataChannel::primary_key_id() const {
  if (!primary_) return std::nullopt;
  return primary_->key_id;
}

bool DataChannel::needs_renegotiation() const {
  // This is an early signal and does not stop sending: from 0xFF000000 there are still 16,777,215
  // ids left before seal refuses.
  return primary_ && primary_->last_sent >= kRenegotiateAt;
}

std::size_t DataChannel::header_size() const {
  return peer_id_ == kNoPeerId ? kV1HeaderSize : kV2HeaderSize;
}

std::size_t DataChannel::overhead() const {
  return header_size() + kPacketIdSize + kTagSize;
}

std::expected<std::span<const std::uint8_t>, OpenError> DataChannel::seal(
    std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  if (!primary_) return std::unexpected(OpenError::UnknownKey);
  const std::size_t header = header_size();
  const std::size_t total = header + kPacketIdSize + kTagSize + packet.size();
  // OpenSSL takes lengths as int, hence the upper bound on the packet size.
  if (out.size() < total || packet.size() > std::size_t(INT32_MAX))
    return std::unexpected(OpenError::Short);
  Slot& slot = *primary_;
  // The id must not wrap, since a repeated id under the same key would repeat a nonce, which
  // breaks AEAD encryption. The increment comes before use, so the first packet carries id 1, and
  // an id is spent even if the encryption below fails.
  if (slot.last_sent == UINT32_MAX) return std::unexpected(OpenError::PacketIdExhausted);
  const std::uint32_t id = ++slot.last_sent;

  std::uint8_t* at = out.data();
  if (header == kV2HeaderSize) {
    // For key id 1 and peer id 5 the word is 0x49000005: 9 << 3 | 1 = 0x49 in the top byte, the
    // peer id in the lower three.
    put_u32(at, std::uint32_t(kOpDataV2 << 3 | slot.key_id) << 24 | peer_id_);
  } else {
    at[0] = std::uint8_t(kOpDataV1 << 3 | slot.key_id);
  }
  put_u32(at + header, id);
  // The opcode word of P_DATA_V2 is authenticated with the packet id; P_DATA_V1's is not.
  const std::uint8_t* ad = header == kV2HeaderSize ? at : at + header;
  const int ad_size = int(header == kV2HeaderSize ? kV2HeaderSize + kPacketIdSize : kPacketIdSize);
  std::uint8_t* tag = at + header + kPacketIdSize;
  // The body starts overhead() bytes into the output: 4 + 4 + 16 = 24 for V2, 1 + 4 + 16 = 21 for
  // V1. That is why a packet lying exactly there is encrypted onto itself.
  std::uint8_t* body = tag + kTagSize;

  std::array<std::uint8_t, kNonceSize> nonce;
  put_u32(nonce.data(), id);
  std::memcpy(nonce.data() + kPacketIdSize, slot.key.state_->implicit_iv.data(), kImplicitIvSize);

  EVP_CIPHER_CTX* ctx = slot.key.state_->send.get();
  int written = 0;
  int final_size = 0;
  // The order is fixed: nonce, additional data (the call with a null output), body, final, and
  // then the tag, which exists only after the final step. The second update overwrites `written`,
  // so it counts body bytes alone.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &written, ad, ad_size) != 1 ||
      EVP_EncryptUpdate(ctx, body, &written, packet.data(), int(packet.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, body + written, &final_size) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag) != 1) {
    return std::unexpected(OpenError::Decrypt);
  }
  return out.first(total);
}

std::span<const std::uint8_t> DataChannel::seal_ping(std::span<std::uint8_t> out) {
  auto sealed = seal(kPingPayload, out);
  if (!sealed) return {};
  return *sealed;
}

std::expected<Opened, OpenError> DataChannel::open(std::span<std::uint8_t> datagram) {
  if (datagram.empty()) return std::unexpected(OpenError::Short);
  const std::uint8_t opcode = datagram[0] >> 3;
  const std::uint8_t key_id = datagram[0] & 0x07;
  std::size_t header;
  if (opcode == kOpDataV2) {
    header = kV2HeaderSize;
  } else if (opcode == kOpDataV1) {
    header = kV1HeaderSize;
  } else {
    return std::unexpected(OpenError::Decrypt);
  }
  // A datagram of exactly this size passes and yields an empty payload. The check also covers the
  // packet id and tag reads below.
  if (datagram.size() < header + kPacketIdSize + kTagSize) return std::unexpected(OpenError::Short);

  Slot* slot = nullptr;
  if (primary_ && primary_->key_id == key_id) {
    slot = primary_.get();
  } else if (previous_ && previous_->key_id == key_id) {
    slot = previous_.get();
  } else {
    return std::unexpected(OpenError::UnknownKey);
  }

  std::uint8_t* at = datagram.data();
  const std::uint32_t id = get_u32(at + header);
  // The window is only queried here, which rejects a repeat before any decryption work. It is
  // updated after the tag has been verified, so a packet that fails authentication cannot use up
  // an id or move the window.
  if (!slot->window.fresh(id)) return std::unexpected(OpenError::Replay);

  const std::uint8_t* ad = header == kV2HeaderSize ? at : at + header;
  const int ad_size = int(header == kV2HeaderSize ? kV2HeaderSize + kPacketIdSize : kPacketIdSize);
  std::uint8_t* tag = at + header + kPacketIdSize;
  std::uint8_t* body = tag + kTagSize;
  const std::size_t body_size = datagram.size() - header - kPacketIdSize - kTagSize;
  if (body_size > std::size_t(INT32_MAX)) return std::unexpected(OpenError::Short);

  std::array<std::uint8_t, kNonceSize> nonce;
  put_u32(nonce.data(), id);
  // The second half of the buffer belongs to the receiving direction; seal uses the first.
  std::memcpy(nonce.data() + kPacketIdSize, slot->key.state_->implicit_iv.data() + kImplicitIvSize,
              kImplicitIvSize);

  EVP_CIPHER_CTX* ctx = slot->key.state_->receive.get();
  int written = 0;
  int final_size = 0;
  // The tag has to be set before the final step, which compares it. Decryption has by then
  // overwritten the body in place, so after a Decrypt error the datagram's contents are
  // unauthenticated and must not be used.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &written, ad, ad_size) != 1 ||
      EVP_DecryptUpdate(ctx, body, &written, body, int(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, body + written, &final_size) != 1) {
    return std::unexpected(OpenError::Decrypt);
  }
  slot->window.accept(id);

  const std::span<const std::uint8_t> payload(body, body_size);
  // A ping is recognised by its decrypted content and has passed the same tag and replay checks as
  // other packets. The payload still points into the caller's datagram, so it is valid only as
  // long as that buffer is left alone.
  const bool ping = std::ranges::equal(payload, kPingPayload);
  return Opened{payload, ping, key_id};
}

// Looks at the first byte alone, so a true result says nothing about length or key; open checks
// those.
bool is_data_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  const std::uint8_t opcode = datagram[0] >> 3;
  return opcode == kOpDataV1 || opcode == kOpDataV2;
}

}  // namespace qv::openvpn_core::data
