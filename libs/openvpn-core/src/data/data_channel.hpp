#pragma once

// The OpenVPN data channel of a client: AEAD keys from the negotiated key block, sealing
// packets for the server and opening the server's packets in place, the replay window and the
// key slots of a renegotiation.
//
// Wire layout (AEAD, as OpenVPN 2.4-2.6 send it):
//   P_DATA_V2: [opcode<<3|key_id][peer id, 3 bytes][packet id, 4][tag, 16][ciphertext]
//   P_DATA_V1: [opcode<<3|key_id][packet id, 4][tag, 16][ciphertext]
// The additional data is the 4-byte opcode/peer-id word (V2 only) followed by the packet id;
// the 12-byte nonce is the packet id followed by 8 bytes of the direction's HMAC key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/replay_window.hpp"

namespace qv::openvpn_core::data {

enum class Cipher { Aes256Gcm, Chacha20Poly1305 };

// "AES-256-GCM" or "CHACHA20-POLY1305", in any case.
std::optional<Cipher> cipher_from_name(std::string_view name);
std::string_view cipher_name(Cipher cipher);

// Key method 2 / TLS-EKM output: two keys of 64 cipher bytes and 64 HMAC bytes each. The
// client sends with the first and receives with the second.
inline constexpr std::size_t kKeyBlockSize = 256;

inline constexpr std::uint8_t kOpDataV1 = 6;
inline constexpr std::uint8_t kOpDataV2 = 9;
// The peer id that means "none was pushed": packets go out as P_DATA_V1.
inline constexpr std::uint32_t kNoPeerId = 0xFFFFFF;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kPacketIdSize = 4;
// Once the send packet id reaches this, a new key is due (well before the id space ends).
inline constexpr std::uint32_t kRenegotiateAt = 0xFF000000;

// The keepalive payload both sides send inside the data channel.
inline constexpr std::array<std::uint8_t, 16> kPingPayload = {
    0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb, 0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

// One direction's cipher state: an OpenSSL context keyed once and the implicit part of the
// nonce. Key bytes live only inside the context (OpenSSL wipes it when freed) and in the
// nonce buffer, which is wiped too.
class DataKey {
 public:
  static std::expected<DataKey, std::string> make(
      Cipher cipher, std::span<const std::uint8_t, kKeyBlockSize> block);

  DataKey(DataKey&&) noexcept;
  DataKey& operator=(DataKey&&) noexcept;
  ~DataKey();

  Cipher cipher() const { return cipher_; }

 private:
  friend class DataChannel;
  struct State;
  DataKey(Cipher cipher, std::unique_ptr<State> state);

  Cipher cipher_;
  std::unique_ptr<State> state_;
};

enum class OpenError { Short, UnknownKey, Decrypt, Replay, PacketIdExhausted };
std::string_view open_error_name(OpenError error);

struct Opened {
  std::span<const std::uint8_t> payload;  // inside the datagram that was opened
  bool ping;                              // the keepalive payload: not a packet for the TUN
  std::uint8_t key_id;
};

class DataChannel {
 public:
  // Packets go out as P_DATA_V2 with this peer id; kNoPeerId: none was pushed, P_DATA_V1.
  explicit DataChannel(std::uint32_t peer_id);
  ~DataChannel();
  DataChannel(DataChannel&&) noexcept;
  DataChannel& operator=(DataChannel&&) noexcept;

  void set_peer_id(std::uint32_t peer_id);

  // The key becomes the sending key (packet ids from 1, a fresh replay window); the previous
  // primary stays for receiving until retire_previous. A key id already in use is replaced.
  void install(std::uint8_t key_id, DataKey key);
  // The end of the transition window: only the primary key remains.
  void retire_previous();
  bool has_key() const;
  std::optional<std::uint8_t> primary_key_id() const;

  // The send packet id is near its limit: a new key should be negotiated.
  bool needs_renegotiation() const;

  // Seals `packet` into `out`, which needs overhead() more bytes than the packet. `out` either
  // does not overlap the packet or starts exactly overhead() bytes before it (sealing in place
  // in a PacketBatch slot whose headroom is overhead()). Errors: Short (out too small), UnknownKey
  // (no key installed), PacketIdExhausted (the key has sent 2^32-1 packets).
  std::expected<std::span<const std::uint8_t>, OpenError> seal(std::span<const std::uint8_t> packet,
                                                               std::span<std::uint8_t> out);
  // The keepalive ping; empty when it cannot be sealed (no key, exhausted, out too small).
  std::span<const std::uint8_t> seal_ping(std::span<std::uint8_t> out);

  // Opens a P_DATA_V1 or P_DATA_V2 datagram in place. Errors: Short (shorter than a header and
  // tag), UnknownKey (the key id is neither slot's), Decrypt (authentication failed, or not a
  // data packet), Replay (the packet id was seen or fell behind the window).
  std::expected<Opened, OpenError> open(std::span<std::uint8_t> datagram);

  // Bytes a sealed packet adds: the header, the packet id and the tag.
  std::size_t overhead() const;

 private:
  struct Slot {
    std::uint8_t key_id;
    DataKey key;
    std::uint32_t last_sent = 0;
    ReplayWindow window;
  };
  friend class DataChannelProbe;  // tests: moves the send packet id near its end
  std::size_t header_size() const;

  std::uint32_t peer_id_;
  std::unique_ptr<Slot> primary_;
  std::unique_ptr<Slot> previous_;
};

// Whether the datagram's opcode is P_DATA_V1 or P_DATA_V2.
bool is_data_packet(std::span<const std::uint8_t> datagram);

}  // namespace qv::openvpn_core::data
