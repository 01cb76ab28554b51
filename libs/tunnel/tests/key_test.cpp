/*
 * Checks the Base64 form of Key in both directions, its diagnostic text and the generation of key
 * pairs. A key of counting bytes serves as the known value, both as bytes and as Base64. Generated
 * keys have no known value, so they are checked by an X25519 agreement done independently through
 * OpenSSL.
 */
#include "qv/tunnel/key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qv::tunnel {
namespace {

// The bytes 0, 1, ..., 31.
constexpr std::string_view kCountingKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The 32 values all differ, so a swapped or dropped byte changes the key.
std::array<std::uint8_t, 32> counting_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(KeyTest, ReadsStandardBase64WithWhiteSpaceAround) {
  const Key expected(counting_bytes());
  const std::string inputs[] = {
      std::string(kCountingKey), fmt::format("  {}\n", kCountingKey),
      fmt::format("\t\r\n{} \n", kCountingKey),
      fmt::format("\u00A0{}\u3000", kCountingKey),  // no-break and ideographic spaces
  };
  for (const auto& input : inputs) {
    const auto key = Key::from_base64(input);
    ASSERT_TRUE(key.has_value()) << input;
    EXPECT_EQ(*key, expected);
  }
}

TEST(KeyTest, RefusesEverythingButCanonicalBase64Of32Bytes) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The expected texts also fix which check speaks first. The row with a blank inside has a bad
  // symbol at offset 28, yet its length of 45 is reported. The decoded size is judged last, once
  // the text has read as Base64.
  const Case cases[] = {
      // 43 characters: the closing "=" is required.
      {std::string(kCountingKey.substr(0, 43)), "invalid key: invalid length 43"},
      // "9" leaves the bits after the last byte non-zero; "8" is the canonical symbol.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",
       "invalid key: invalid last symbol at offset 42"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=", "invalid key: invalid symbol at offset 42"},
      // URL-safe alphabet is not standard Base64.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh_=", "invalid key: invalid symbol at offset 42"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMU FRYXGBkaGxwdHh8=", "invalid key: invalid length 45"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMU=RYXGBkaGxwdHh8=", "invalid key: invalid symbol at offset 28"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH===", "invalid key: invalid symbol at offset 41"},
      // 24 and 33 bytes, canonical Base64 but the wrong size.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "invalid key: 24 bytes, expected 32"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "invalid key: 33 bytes, expected 32"},
      {"", "invalid key: 0 bytes, expected 32"},
      {" \n ", "invalid key: 0 bytes, expected 32"},
  };
  for (const auto& [input, text] : cases) {
    const auto key = Key::from_base64(input);
    ASSERT_FALSE(key.has_value()) << input;
    // The type and the text are checked apart, since callers can tell errors by type without
    // reading the message.
    EXPECT_TRUE(key.error().is<Error::InvalidKey>());
    EXPECT_EQ(key.error().text(), text) << input;
  }
}

TEST(KeyTest, WritesPaddedBase64) {
  EXPECT_EQ(Key(counting_bytes()).to_base64().view(), kCountingKey);
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xFF);
  // The 256 one bits fill 42 symbols of six bits and leave four. Padded with two zeros these give
  // 111100, which is 60, the symbol "8"; one "=" completes the group of four.
  EXPECT_EQ(Key(ones).to_base64().view(), "//////////////////////////////////////////8=");
}

// Both ways of printing, fmt and streams, are covered, so that a key put into a log line by either
// one does not reveal its bytes.
TEST(KeyTest, DiagnosticTextHidesTheBytes) {
  const Key key(counting_bytes());
  EXPECT_EQ(fmt::format("{}", key), "Key(..)");
  std::ostringstream out;
  out << key;
  EXPECT_EQ(out.str(), "Key(..)");
}

// X25519 agreement of `own` private key with `peer` public key, through OpenSSL.
std::vector<std::uint8_t> agree(const Key& own, const Key& peer) {
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  const Pkey private_key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.bytes().data(), 32),
      EVP_PKEY_free);
  const Pkey public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.bytes().data(), 32),
      EVP_PKEY_free);
  const Ctx ctx(EVP_PKEY_CTX_new(private_key.get(), nullptr), EVP_PKEY_CTX_free);
  std::vector<std::uint8_t> secret(32);
  // In and out: OpenSSL reads the room in the buffer from it and writes back the length of the
  // secret.
  std::size_t size = secret.size();
  // The order is fixed by OpenSSL: init, then the peer, then derive. EXPECT is used because the
  // ASSERT macros return without a value and do not compile in a function that returns one.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), public_key.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &size), 1);
  return secret;
}

TEST(KeyTest, GeneratedPairsAgreeAndDiffer) {
  const auto alice = Key::generate_pair();
  const auto bob = Key::generate_pair();
  ASSERT_TRUE(alice.has_value());
  ASSERT_TRUE(bob.has_value());
  // Two calls must not repeat a pair, and a public key must not be a plain copy of its private
  // key.
  EXPECT_NE(alice->private_key, bob->private_key);
  EXPECT_NE(alice->public_key, bob->public_key);
  EXPECT_NE(alice->private_key, alice->public_key);
  // Each public key belongs to its private key exactly when both sides derive one secret.
  EXPECT_EQ(agree(alice->private_key, bob->public_key), agree(bob->private_key, alice->public_key));
  // The Base64 form reads back as the same key.
  EXPECT_EQ(*Key::from_base64(alice->public_key.to_base64().view()), alice->public_key);
}

}  // namespace
}  // namespace qv::tunnel
