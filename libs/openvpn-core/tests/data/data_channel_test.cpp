/*
 * Client and server channels are given mirrored halves of one key block, and what one seals the
 * other must open. Most tests run for both ciphers and both header forms, with and without a peer
 * id. The order of calls matters throughout: installing a key restarts the packet ids, each seal
 * spends one, and each successful open marks its id as seen, so a second open of the same packet
 * is a replay. Packets kept as const are copied before opening, because open takes a writable
 * buffer.
 */
#include "data/data_channel.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::openvpn_core::data {

// Moves a channel's send packet id near its end, which no test could reach by sealing.
class DataChannelProbe {
 public:
  // The next packet sealed carries id + 1. Without an installed key the call does nothing, so it
  // has to come after install.
  static void set_last_sent(DataChannel& channel, std::uint32_t id) {
    if (channel.primary_) channel.primary_->last_sent = id;
  }
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, kKeyBlockSize>;

// Bytes at i and i + 128 differ by 128, since 128 * 7 is 128 modulo 256. The two halves therefore
// never agree at the same place, and a mix-up of sending and receiving keys makes decryption fail.
Block block_from(std::uint8_t seed) {
  Block block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(seed + i * 7);
  return block;
}

// The server's view of a key block: it sends with the second key and receives with the first.
Block server_view(const Block& block) {
  Block swapped;
  std::copy(block.begin() + 128, block.end(), swapped.begin());
  std::copy(block.begin(), block.begin() + 128, swapped.begin() + 128);
  return swapped;
}

DataKey key_of(Cipher cipher, const Block& block) {
  auto key = DataKey::make(cipher, block);
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// The bytes run 1, 14, 27 and so on, repeating only after 256, so a shifted or cut payload does
// not compare equal.
Bytes payload_of(std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = std::uint8_t(i * 13 + 1);
  return payload;
}

// A client and a server channel sharing one key block.
struct Pair {
  Pair(Cipher cipher, std::uint32_t peer_id, std::uint8_t key_id = 0, std::uint8_t seed = 1)
      : client(peer_id), server(peer_id) {
    install(cipher, key_id, seed);
  }
  // Both ends get the same seed, but the server's halves are swapped: the half the client sends
  // with is the one the server receives with.
  void install(Cipher cipher, std::uint8_t key_id, std::uint8_t seed) {
    client.install(key_id, key_of(cipher, block_from(seed)));
    server.install(key_id, key_of(cipher, server_view(block_from(seed))));
  }
  Bytes seal(DataChannel& from, const Bytes& payload) {
    // The buffer has exactly the room needed, payload plus overhead. The sealed range is copied
    // out before this buffer goes away.
    Bytes out(payload.size() + from.overhead());
    auto sealed = from.seal(payload, out);
    EXPECT_TRUE(sealed.has_value());
    return Bytes(sealed->begin(), sealed->end());
  }
  DataChannel client;
  DataChannel server;
};

struct Setup {
  Cipher cipher;
  std::uint32_t peer_id;
};

class DataChannelTest : public testing::TestWithParam<Setup> {};

TEST(DataChannelNames, CipherFromName) {
  EXPECT_EQ(cipher_from_name("AES-256-GCM"), Cipher::Aes256Gcm);
  EXPECT_EQ(cipher_from_name("aes-256-gcm"), Cipher::Aes256Gcm);
  EXPECT_EQ(cipher_from_name("Chacha20-Poly1305"), Cipher::Chacha20Poly1305);
  // Letter case is ignored, but the rest must match in full: a trailing space or a shortened name
  // gives nothing.
  for (const char* name : {"", "AES-128-GCM", "AES-256-CBC", "AES-256-GCM ", "CHACHA20"})
    EXPECT_EQ(cipher_from_name(name), std::nullopt) << name;
}

// The packet a client seals, checked against the protocol's layout with OpenSSL directly: the
// first key's cipher bytes, the nonce of packet id and the first key's HMAC bytes, the tag
// before the ciphertext, and the opcode word plus packet id as additional data.
TEST_P(DataChannelTest, SealedPacketFollowsTheWireLayout) {
  const auto [cipher, peer_id] = GetParam();
  const Block block = block_from(1);
  DataChannel client(peer_id);
  client.install(5, key_of(cipher, block));
  const Bytes payload = payload_of(100);
  // Both packets are sealed into this buffer. The first is thrown away and only moves the id on,
  // so the checked packet has id 2, which would expose a fixed or restarted counter.
  Bytes out(200);
  (void)client.seal(payload_of(3), out);  // packet id 1
  auto sealed = client.seal(payload, out);
  ASSERT_TRUE(sealed.has_value());
  const bool v2 = peer_id != kNoPeerId;
  const std::size_t header = v2 ? 4 : 1;
  // For 100 payload bytes this is 4 + 4 + 16 + 100 = 124 with a peer id and 121 without.
  ASSERT_EQ(sealed->size(), header + 4 + 16 + payload.size());
  ASSERT_EQ(client.overhead(), header + 4 + 16);
  const Bytes wire(sealed->begin(), sealed->end());
  if (v2) {
    EXPECT_EQ(wire[0], 9 << 3 | 5);
    // The peer id takes three bytes, highest first: 0x123456 becomes 0x12, 0x34, 0x56.
    EXPECT_EQ(wire[1], std::uint8_t(peer_id >> 16));
    EXPECT_EQ(wire[2], std::uint8_t(peer_id >> 8));
    EXPECT_EQ(wire[3], std::uint8_t(peer_id));
  } else {
    EXPECT_EQ(wire[0], 6 << 3 | 5);
  }
  EXPECT_EQ(Bytes(wire.begin() + header, wire.begin() + header + 4), (Bytes{0, 0, 0, 2}));

  // The 12-byte nonce is the 4-byte packet id, highest byte first, followed by 8 bytes from offset
  // 64 of the key block.
  std::array<std::uint8_t, 12> nonce{0, 0, 0, 2};
  std::copy_n(block.begin() + 64, 8, nonce.begin() + 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* evp = cipher == Cipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  Bytes plain(payload.size());
  int size = 0;
  // With a peer id the additional data starts at the opcode byte and is 8 bytes long. Without one
  // the opcode is left out and just the 4 packet id bytes are covered.
  const std::size_t ad_start = v2 ? 0 : 1;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, evp, nullptr, block.data(), nonce.data()), 1);
  // A null output pointer makes OpenSSL take the input as additional data. This has to happen
  // before the ciphertext goes in.
  ASSERT_EQ(
      EVP_DecryptUpdate(ctx, nullptr, &size, wire.data() + ad_start, int(header + 4 - ad_start)),
      1);
  // The ciphertext starts 20 bytes after the header, behind the 4-byte packet id and the 16-byte
  // tag.
  ASSERT_EQ(
      EVP_DecryptUpdate(ctx, plain.data(), &size, wire.data() + header + 20, int(payload.size())),
      1);
  // The tag is copied because the control call takes a non-const pointer. It must be set before
  // the final call, which returns 1 only if the tag matches.
  Bytes tag(wire.begin() + header + 4, wire.begin() + header + 20);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + size, &size), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, payload);
}

TEST_P(DataChannelTest, RoundTripsBothDirections) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id, 2);
  // The sizes cover an empty payload, both sides of the 16-byte AES block boundary, and larger
  // packets up to 9000 bytes.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1400u, 9000u}) {
    const Bytes payload = payload_of(size);
    for (DataChannel* from : {&pair.client, &pair.server}) {
      DataChannel& to = from == &pair.client ? pair.server : pair.client;
      Bytes wire = pair.seal(*from, payload);
      EXPECT_TRUE(is_data_packet(wire));
      auto opened = to.open(wire);
      ASSERT_TRUE(opened.has_value()) << size << ": " << open_error_name(opened.error());
      EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()), payload);
      EXPECT_FALSE(opened->ping);
      EXPECT_EQ(opened->key_id, 2);
    }
  }
}

// The packet sits in a slot after overhead() bytes of headroom and is sealed where it lies.
TEST_P(DataChannelTest, SealsInPlaceBehindHeadroom) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id);
  const Bytes payload = payload_of(300);
  // A second pair with the same key also starts at packet id 1, so key, nonce and plaintext are
  // the same and the sealed bytes must match exactly. Sealing twice on one pair would differ,
  // because the id moves on.
  const Bytes expected = [&] {
    Pair twin(cipher, peer_id);
    return twin.seal(twin.client, payload);
  }();
  Bytes slot(pair.client.overhead() + payload.size());
  std::copy(payload.begin(), payload.end(), slot.begin() + std::ptrdiff_t(pair.client.overhead()));
  // The input is the tail of the same slot that serves as output, so the ciphertext lands where
  // the plaintext was and the header, packet id and tag fill the headroom.
  auto sealed = pair.client.seal(std::span(slot).subspan(pair.client.overhead()), slot);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(Bytes(sealed->begin(), sealed->end()), expected);
  auto opened = pair.server.open(slot);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()), payload);
}

TEST_P(DataChannelTest, PingIsRecognised) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id);
  Bytes out(64);
  auto ping = pair.server.seal_ping(out);
  ASSERT_FALSE(ping.empty());
  Bytes wire(ping.begin(), ping.end());
  auto opened = pair.client.open(wire);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ping);
  EXPECT_TRUE(std::ranges::equal(opened->payload, kPingPayload));
  // One byte less than the ping needs: the result is then an empty range rather than an error
  // value.
  Bytes too_small(pair.client.overhead() + kPingPayload.size() - 1);
  EXPECT_TRUE(pair.client.seal_ping(too_small).empty());
}

// Every byte the tag covers, changed, makes the packet fail; so does a wrong key id.
TEST_P(DataChannelTest, TamperedPacketsAreRefused) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id);
  const Bytes wire = pair.seal(pair.server, payload_of(40));
  const std::size_t header = peer_id != kNoPeerId ? 4 : 1;
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t flip;
    OpenError error;
  };
  // The packet id flip turns id 1 into 3, which is still unseen, so the refusal comes from
  // decryption and not from the replay check. The key id flip turns key 0 into 1, for which no key
  // is installed. The opcode flip turns 9 into 8 or 6 into 7, neither of them a data opcode.
  std::vector<Case> cases = {
      {"packet id", header + 3, 0x02, OpenError::Decrypt},
      {"tag", header + 4, 0x80, OpenError::Decrypt},
      {"last tag byte", header + 19, 0x01, OpenError::Decrypt},
      {"payload", header + 20, 0x01, OpenError::Decrypt},
      {"last payload byte", wire.size() - 1, 0x40, OpenError::Decrypt},
      {"key id", 0, 0x01, OpenError::UnknownKey},
      {"opcode", 0, 0x08, OpenError::Decrypt},
  };
  if (header == 4) cases.push_back({"peer id", 3, 0x01, OpenError::Decrypt});
  for (const auto& c : cases) {
    Bytes changed = wire;
    changed[c.at] ^= c.flip;
    auto opened = pair.client.open(changed);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
  }
  // The untouched packet still opens: failures left the window alone.
  Bytes intact = wire;
  EXPECT_TRUE(pair.client.open(intact).has_value());
}

TEST_P(DataChannelTest, ShortDatagramsAreRefused) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id);
  // An empty payload gives the smallest valid packet, overhead alone. One byte less is already too
  // short, while the full size must open to an empty payload.
  const Bytes wire = pair.seal(pair.server, {});
  ASSERT_EQ(wire.size(), pair.server.overhead());
  for (std::size_t size = 0; size < wire.size(); ++size) {
    Bytes cut(wire.begin(), wire.begin() + std::ptrdiff_t(size));
    auto opened = pair.client.open(cut);
    ASSERT_FALSE(opened.has_value()) << size;
    EXPECT_EQ(opened.error(), OpenError::Short) << size;
  }
  Bytes whole = wire;
  auto opened = pair.client.open(whole);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->payload.empty());
}

TEST_P(DataChannelTest, ReplayedAndStalePacketsAreRefused) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id);
  std::vector<Bytes> sent;
  // The packet at index i carries id i + 1, so index 66 below is id 67, and distances between
  // indexes equal distances between ids.
  for (int i = 0; i < 70; ++i) sent.push_back(pair.seal(pair.server, payload_of(20)));
  // Opening a copy keeps the stored packet intact for another try. Callers look only at success or
  // the error, as the copy ends with the call.
  auto open_copy = [&](std::size_t index) {
    Bytes copy = sent[index];
    return pair.client.open(copy);
  };
  EXPECT_TRUE(open_copy(1).has_value());
  EXPECT_EQ(open_copy(1).error(), OpenError::Replay);
  EXPECT_TRUE(open_copy(0).has_value());  // reordered, inside the window
  EXPECT_TRUE(open_copy(66).has_value());
  EXPECT_EQ(open_copy(2).error(), OpenError::Replay);  // 64 behind: outside the window
  EXPECT_TRUE(open_copy(3).has_value());               // 63 behind
  EXPECT_EQ(open_copy(66).error(), OpenError::Replay);
}

// A new key sends at once; the previous one still opens what was in flight until it retires.
TEST_P(DataChannelTest, KeyTransition) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id, 0, 1);
  // Sealed before the new key is installed, so it carries key id 0 and packet id 1 of the old key.
  const Bytes old_in_flight = pair.seal(pair.server, payload_of(30));
  const Bytes old_replayed = old_in_flight;
  pair.install(cipher, 1, 77);
  EXPECT_EQ(pair.client.primary_key_id(), 1);

  const Bytes new_wire = pair.seal(pair.client, payload_of(30));
  EXPECT_EQ(new_wire[0] & 0x07, 1);
  Bytes copy = new_wire;
  auto at_server = pair.server.open(copy);
  ASSERT_TRUE(at_server.has_value());
  EXPECT_EQ(at_server->key_id, 1);

  copy = old_in_flight;
  auto old_opened = pair.client.open(copy);
  ASSERT_TRUE(old_opened.has_value());
  EXPECT_EQ(old_opened->key_id, 0);
  copy = old_replayed;
  EXPECT_EQ(pair.client.open(copy).error(), OpenError::Replay);

  // Packet ids start again for the new key, in its own window.
  const Bytes new_from_server = pair.seal(pair.server, payload_of(5));
  copy = new_from_server;
  EXPECT_TRUE(pair.client.open(copy).has_value());

  pair.client.retire_previous();
  const Bytes late = pair.seal(pair.client, payload_of(1));  // keeps working
  copy = late;
  EXPECT_TRUE(pair.server.open(copy).has_value());
  // The server has moved on to key 1, so a separate channel with the old key's server view stands
  // in for a late sender.
  DataChannel old_sender(peer_id);
  old_sender.install(0, key_of(cipher, server_view(block_from(1))));
  // The next id is 11, which the client has not seen under this key. The refusal must therefore
  // come from the missing key and not from the replay window.
  DataChannelProbe::set_last_sent(old_sender, 10);
  copy = pair.seal(old_sender, payload_of(5));
  EXPECT_EQ(pair.client.open(copy).error(), OpenError::UnknownKey);

  // A third key pushes the first out of the slots, whatever was retired.
  pair.install(cipher, 2, 99);
  copy = pair.seal(old_sender, payload_of(5));
  EXPECT_EQ(pair.client.open(copy).error(), OpenError::UnknownKey);
}

TEST_P(DataChannelTest, PacketIdExhaustionAsksForANewKey) {
  const auto [cipher, peer_id] = GetParam();
  Pair pair(cipher, peer_id);
  EXPECT_FALSE(pair.client.needs_renegotiation());
  // The next two packets get kRenegotiateAt - 1 and kRenegotiateAt, which pins the switch to the
  // exact id.
  DataChannelProbe::set_last_sent(pair.client, kRenegotiateAt - 2);
  (void)pair.seal(pair.client, payload_of(1));
  EXPECT_FALSE(pair.client.needs_renegotiation());
  (void)pair.seal(pair.client, payload_of(1));
  EXPECT_TRUE(pair.client.needs_renegotiation());

  // One id is left, 0xFFFFFFFF. The seal after it must fail rather than wrap round, since a
  // repeated id under one key would repeat the nonce, which breaks both ciphers.
  DataChannelProbe::set_last_sent(pair.client, 0xFFFFFFFE);
  Bytes out(64);
  Bytes last = pair.seal(pair.client, payload_of(1));
  // Counted from the end, past 1 payload byte and 16 tag bytes, so the same lines fit both header
  // lengths.
  EXPECT_EQ(Bytes(last.end() - 1 - 16 - 4, last.end() - 1 - 16), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  auto refused = pair.client.seal(payload_of(1), out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), OpenError::PacketIdExhausted);
  // Pings draw on the same packet ids, so they stop as well.
  EXPECT_TRUE(pair.client.seal_ping(out).empty());
  EXPECT_TRUE(pair.server.open(last).has_value());

  // A new key brings a new counter, which clears the request and lets sealing go on.
  pair.install(cipher, 1, 3);
  EXPECT_FALSE(pair.client.needs_renegotiation());
  EXPECT_TRUE(pair.client.seal(payload_of(1), out).has_value());
}

TEST_P(DataChannelTest, SealErrors) {
  const auto [cipher, peer_id] = GetParam();
  DataChannel empty(peer_id);
  Bytes out(64);
  EXPECT_EQ(empty.seal(payload_of(4), out).error(), OpenError::UnknownKey);
  Pair pair(cipher, peer_id);
  Bytes wire = pair.seal(pair.server, payload_of(4));
  EXPECT_EQ(empty.open(wire).error(), OpenError::UnknownKey);
  // Four payload bytes need overhead + 4, so this is one byte short.
  Bytes small(pair.client.overhead() + 3);
  EXPECT_EQ(pair.client.seal(payload_of(4), small).error(), OpenError::Short);
}

// Peer id 7 fits in the last byte, while 0x123456 gives each of the three bytes its own value and
// so shows a wrong byte order. The generated names, such as AesV2 and ChachaV1, must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Ciphers, DataChannelTest,
                         testing::Values(Setup{Cipher::Aes256Gcm, 7},
                                         Setup{Cipher::Aes256Gcm, kNoPeerId},
                                         Setup{Cipher::Chacha20Poly1305, 0x123456},
                                         Setup{Cipher::Chacha20Poly1305, kNoPeerId}),
                         [](const auto& info) {
                           return std::string(info.param.cipher == Cipher::Aes256Gcm ? "Aes"
                                                                                     : "Chacha") +
                                  (info.param.peer_id == kNoPeerId ? "V1" : "V2");
                         });

TEST(DataChannelPeerId, SetPeerIdSwitchesTheHeader) {
  Pair pair(Cipher::Aes256Gcm, kNoPeerId);
  EXPECT_EQ(pair.seal(pair.client, payload_of(1))[0] >> 3, kOpDataV1);
  // Zero is a real peer id, distinct from kNoPeerId, and it takes effect on the next packet
  // without a new key.
  pair.client.set_peer_id(0);
  const Bytes wire = pair.seal(pair.client, payload_of(1));
  EXPECT_EQ(wire[0] >> 3, kOpDataV2);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 4), (Bytes{0, 0, 0}));
  // The receiver reads the header from the packet, whatever peer id it was made with.
  Bytes copy = wire;
  EXPECT_TRUE(pair.server.open(copy).has_value());
}

TEST(DataChannelPeerId, OnlyDataOpcodesAreDataPackets) {
  for (std::uint8_t opcode = 0; opcode < 32; ++opcode) {
    // The opcode sits in the upper five bits, hence 32 values. The key id 3 in the lower bits must
    // not affect the answer.
    const std::uint8_t byte = std::uint8_t(opcode << 3 | 3);
    EXPECT_EQ(is_data_packet(std::span(&byte, 1)), opcode == 6 || opcode == 9) << int(opcode);
  }
  EXPECT_FALSE(is_data_packet({}));
}

}  // namespace
}  // namespace qv::openvpn_core::data
