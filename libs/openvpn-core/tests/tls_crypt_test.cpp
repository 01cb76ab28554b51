/*
 * Checks tls-crypt packet wrapping and the parsing of tls-crypt-v2 client keys. A client and a
 * server object are built from one patterned key with its two 128-byte halves exchanged, so what
 * one wraps the other can unwrap. Each object remembers the packets it has accepted, so the order
 * of unwrap calls matters inside a test. The last test builds PEM texts around raw bytes and
 * expects either both key parts back or a refusal.
 */
#include "tls_crypt.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "qv/base/encoding.hpp"

namespace qv::openvpn_core {
namespace {

// Each byte equals its index, so a wrong offset or a swapped half shows up in the value itself.
std::vector<std::uint8_t> key_bytes() {
  std::vector<std::uint8_t> key(kTlsCryptKeySize);
  std::iota(key.begin(), key.end(), 0);
  return key;
}

// The server's side: the same key with its directions swapped.
TlsCrypt server_side(const std::vector<std::uint8_t>& key) {
  std::vector<std::uint8_t> swapped(key.begin() + 128, key.end());
  swapped.insert(swapped.end(), key.begin(), key.begin() + 128);
  return TlsCrypt(swapped);
}

std::string client_key_pem(std::span<const std::uint8_t> bytes) {
  return "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n" + base::base64_encode(bytes) +
         "\n-----END OpenVPN tls-crypt-v2 client key-----\n";
}

TEST(TlsCrypt, TheServerReadsWhatTheClientWrapsAndBack) {
  const auto key = key_bytes();
  TlsCrypt client(key);
  TlsCrypt server = server_side(key);
  const std::array<std::uint8_t, kOpcodeHeaderSize> header = {0x50, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> body = {0, 0, 0, 0, 1, 'h', 'e', 'l', 'l', 'o'};

  const auto wire = client.wrap(header, body, 1700000000);
  ASSERT_EQ(wire.size(), kTlsCryptOverhead + body.size());
  // The last five body bytes are "hello"; finding them unchanged at the packet's end would mean
  // the body travelled in clear.
  EXPECT_NE(std::vector(wire.end() - 5, wire.end()), std::vector(body.end() - 5, body.end()));
  auto opened = server.unwrap(wire);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->header, header);
  EXPECT_EQ(opened->body, body);
  // The same packet again is a replay; the client cannot read its own direction.
  EXPECT_FALSE(server.unwrap(wire).has_value());
  // A fresh object with the client's key has seen no packet yet, so the refusal here comes from
  // the direction of the keys and not from replay memory.
  EXPECT_FALSE(TlsCrypt(key).unwrap(client.wrap(header, body, 0)).has_value());

  const auto answer = server.wrap(header, body, 1700000001);
  EXPECT_TRUE(client.unwrap(answer).has_value());
}

TEST(TlsCrypt, RefusesForgedShortAndOldPackets) {
  const auto key = key_bytes();
  TlsCrypt client(key);
  TlsCrypt server = server_side(key);
  const std::array<std::uint8_t, kOpcodeHeaderSize> header{};
  const std::vector<std::uint8_t> body(20, 7);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 70; ++i) sent.push_back(server.wrap(header, body, 0));

  // One flipped bit is tried in the first header byte, in the first byte after the nine-byte
  // header, further in, and in the last byte.
  for (const std::size_t offset :
       {std::size_t{0}, std::size_t{9}, std::size_t{20}, sent[0].size() - 1}) {
    auto forged = sent[0];
    forged[offset] ^= 1;
    EXPECT_FALSE(client.unwrap(forged).has_value()) << offset;
  }
  EXPECT_FALSE(client.unwrap(std::span(sent[0]).first(kTlsCryptOverhead - 1)).has_value());
  // Out of order within the window is fine; further back than the window is not.
  EXPECT_TRUE(client.unwrap(sent[69]).has_value());
  // Packet 30 is 39 behind the newest accepted one, 69, and still passes; packet 2 is 67 behind
  // and must not.
  EXPECT_TRUE(client.unwrap(sent[30]).has_value());
  EXPECT_FALSE(client.unwrap(sent[2]).has_value());
}

TEST(TlsCryptV2ClientKey, ReadsTheKeyAndTheWrappedKey) {
  auto bytes = key_bytes();
  // 36 bytes whose last two, 0x00 and 36, give the whole length in network byte order, so the
  // parser can check it.
  const std::vector<std::uint8_t> wrapped = {0xDE, 0xAD, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 0x55,
                                             0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                                             0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                             0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 36};
  bytes.insert(bytes.end(), wrapped.begin(), wrapped.end());
  const auto parsed = parse_tls_crypt_v2_client_key(client_key_pem(bytes));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->key.size(), kTlsCryptKeySize);
  EXPECT_EQ(parsed->key[255], 255);
  EXPECT_EQ(parsed->wrapped, wrapped);

  // The data keeps its 36 bytes while the length field now says 35.
  auto wrong_length = bytes;
  wrong_length.back() = 35;
  const std::string refused[] = {
      client_key_pem(wrong_length),
      client_key_pem(std::span(bytes).first(kTlsCryptKeySize + 1)),
      "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n!!!\n-----END OpenVPN tls-crypt-v2 client "
      "key-----",
      "-----BEGIN OpenVPN Static key V1-----\nAAAA\n-----END OpenVPN Static key V1-----",
  };
  for (const auto& pem : refused)
    EXPECT_FALSE(parse_tls_crypt_v2_client_key(pem).has_value()) << pem;
}

}  // namespace
}  // namespace qv::openvpn_core
