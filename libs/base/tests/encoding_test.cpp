/*
 * Tests the base64, base64url and hex codecs against published vectors and against malformed text.
 * A decoder accepts just one spelling of given bytes, apart from the letter case of hex, and
 * reports the kind of fault with an offset or a length. The variants for secrets are held to the
 * same results and errors as the plain ones.
 */
#include "qv/base/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace qv::base {
namespace {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

using Kind = DecodeError::Kind;

// RFC 4648 section 10.
const struct {
  // The lengths from 0 to 6 cover each remainder of a division by three, and so each amount of
  // padding, at least twice.
  std::string_view data, base64, base64url, hex;
} rfc4648_vectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "66"},
    {"fo", "Zm8=", "Zm8", "666f"},
    {"foo", "Zm9v", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
};

TEST(Encoding, Rfc4648VectorsBothWays) {
  for (const auto& v : rfc4648_vectors) {
    const Bytes data = bytes_of(v.data);
    EXPECT_EQ(base64_encode(data), v.base64);
    // Encodes the text directly, where the line before passes a byte vector.
    EXPECT_EQ(base64_encode(v.data), v.base64);
    EXPECT_EQ(base64url_encode(data), v.base64url);
    EXPECT_EQ(hex_encode(data), v.hex);
    EXPECT_EQ(base64_decode(v.base64), data) << v.base64;
    EXPECT_EQ(base64url_decode(v.base64url), data) << v.base64url;
    EXPECT_EQ(hex_decode(v.hex), data) << v.hex;
  }
}

TEST(Encoding, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // In groups of six bits these bytes are 62, 63, 62, 63, the two values whose characters differ
  // between the alphabets.
  const Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), data);
  EXPECT_EQ(base64url_decode("-_-_"), data);
  EXPECT_EQ(base64_decode("-_-_").error(), (DecodeError{Kind::invalid_character, 0}));
  EXPECT_EQ(base64url_decode("+/+/").error(), (DecodeError{Kind::invalid_character, 0}));
}

// A length error carries the size of the text, a padding error the offset of the first "=", and
// the other errors the offset of the offending character. A character outside the alphabet is
// reported before a wrong length: "Zm9v" with a newline has five characters, yet the error is the
// character at 4. In "Zh==" the "h" is 33, binary 100001; one byte uses only its upper two bits,
// so the last bit is stray.
TEST(Encoding, StrictBase64RefusesEveryNonCanonicalText) {
  const struct {
    std::string_view text;
    DecodeError error;
  } cases[] = {
      {"Zg", {Kind::invalid_length, 2}},   // padding left out
      {"Zg=", {Kind::invalid_length, 3}},  // padding cut short
      {"Zm9vY", {Kind::invalid_length, 5}},
      {"Zh==", {Kind::trailing_bits, 1}},  // "f" with stray low bits
      {"Zm9=", {Kind::trailing_bits, 2}},
      {"Z===", {Kind::invalid_padding, 1}},
      {"====", {Kind::invalid_padding, 0}},
      {"Zg=a", {Kind::invalid_padding, 2}},
      {"Z=g=", {Kind::invalid_padding, 1}},
      {"Zm9vYg==Zm9v", {Kind::invalid_padding, 6}},  // padding inside the text
      {"Zm9v====", {Kind::invalid_padding, 4}},
      {" Zm9v", {Kind::invalid_character, 0}},
      {"Zm9v\n", {Kind::invalid_character, 4}},
      {"Zm9v\r\nYmFy", {Kind::invalid_character, 4}},
      {"Zm.v", {Kind::invalid_character, 2}},
      {std::string_view("Zm\0v", 4), {Kind::invalid_character, 2}},
      {"Zm9\xc3\xa9", {Kind::invalid_character, 3}},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    // Stops here when a text was accepted, since there would be no error to read.
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
    EXPECT_EQ(base64_decode_secret(c.text).error(), c.error) << c.text;
  }
}

TEST(Encoding, WireGuardKeyTextsAreCheckedToTheLastBit) {
  // 32 bytes are ten groups of three and two bytes more, which gives 11 * 4 = 44 characters with
  // one "=" at the end.
  const Bytes key(32, 0x5a);
  const std::string text = base64_encode(key);
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  EXPECT_EQ(base64_decode(text), key);

  // Without the closing "=": refused.
  EXPECT_EQ(base64_decode(std::string_view(text).substr(0, 43)).error().kind, Kind::invalid_length);
  // 32 bytes leave 2 unused bits in the 43rd character; any of them set is another text.
  std::string stray = text;
  // The last two key bytes end in the group 101000, the letter "o". Adding one gives "p", 101001,
  // which sets the lower of the unused bits.
  stray[42] = static_cast<char>(stray[42] + 1);
  EXPECT_EQ(base64_decode(stray).error(), (DecodeError{Kind::trailing_bits, 42}));
}

// "=" is no more than a character outside the alphabet here, so padding is reported as such with
// its offset. A single character left over, as in "Zm9vY", holds six bits and cannot make a byte,
// hence the length error.
TEST(Encoding, Base64UrlTakesNoPadding) {
  const struct {
    std::string_view text;
    DecodeError error;
  } cases[] = {
      {"Zg==", {Kind::invalid_character, 2}},  {"Zm8=", {Kind::invalid_character, 3}},
      {"Zm9vY", {Kind::invalid_length, 5}},    {"Zh", {Kind::trailing_bits, 1}},
      {"Zm9", {Kind::trailing_bits, 2}},       {"Zm9v+", {Kind::invalid_character, 4}},
      {"Zm 9v", {Kind::invalid_character, 2}},
  };
  for (const auto& c : cases) {
    const auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
    EXPECT_EQ(base64url_decode_secret(c.text).error(), c.error) << c.text;
  }
}

TEST(Encoding, PkceChallengeOfRfc7636) {
  const std::string_view verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  Bytes digest(SHA256_DIGEST_LENGTH);
  // The digest is taken over the characters of the verifier, not over the bytes they decode to.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  EXPECT_EQ(base64url_encode(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The verifier itself is 32 bytes of base64url.
  ASSERT_TRUE(base64url_decode(verifier));
  // 43 characters carry 258 bits: 32 bytes and two unused bits, which have to be zero.
  EXPECT_EQ(base64url_decode(verifier)->size(), 32u);
}

TEST(Encoding, HexEncodesLowerAndDecodesEitherCase) {
  const Bytes data{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(data), "0001abcdefff");
  EXPECT_EQ(hex_decode("0001ABCDEFFF"), data);
  EXPECT_EQ(hex_decode("0001AbCdEfFf"), data);
  EXPECT_EQ(hex_decode("abc").error(), (DecodeError{Kind::invalid_length, 3}));
  EXPECT_EQ(hex_decode("0g").error(), (DecodeError{Kind::invalid_character, 1}));
  // Three characters are also an odd length, but the bad character is reported first.
  EXPECT_EQ(hex_decode(" 00").error(), (DecodeError{Kind::invalid_character, 0}));
  EXPECT_EQ(hex_decode("0x00").error(), (DecodeError{Kind::invalid_character, 1}));
}

TEST(Encoding, SecretVariantsGiveTheSameResults) {
  const Bytes key{0xde, 0xad, 0xbe, 0xef, 0x01};
  EXPECT_EQ(base64_encode_secret(key).view(), base64_encode(key));
  EXPECT_EQ(hex_encode_secret(key).view(), hex_encode(key));
  // Compared as a C string, so the text must end with a zero byte right after its last character.
  EXPECT_EQ(hex_encode_secret(key).c_str(), hex_encode(key));
  const auto from_base64 = base64_decode_secret(base64_encode(key));
  ASSERT_TRUE(from_base64);
  EXPECT_TRUE(*from_base64 == key);
  EXPECT_TRUE(*base64url_decode_secret(base64url_encode(key)) == key);
  EXPECT_TRUE(*hex_decode_secret("DEADBEEF01") == key);
}

TEST(Encoding, LargeInputsRoundTrip) {
  // Longer than one block handed to OpenSSL at a time, and not a multiple of three.
  Bytes data(3 * 1024 * 1024 + 7);
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string text = base64_encode(data);
  // For 3145735 bytes this is 1048579 groups, or 4194316 characters. One byte is left over for the
  // last group, so it ends in two "=".
  EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(base64_decode(text), data);
  EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
}

TEST(Encoding, ErrorTextsNameThePlaceNotTheInput) {
  EXPECT_EQ(describe(DecodeError{Kind::invalid_character, 3}), "invalid character at offset 3");
  // For a length error the number is the size of the text, so the message does not call it an
  // offset.
  EXPECT_EQ(describe(DecodeError{Kind::invalid_length, 43}), "invalid length 43");
  EXPECT_EQ(describe(DecodeError{Kind::invalid_padding, 1}), "invalid padding at offset 1");
  EXPECT_EQ(describe(DecodeError{Kind::trailing_bits, 42}), "non-zero trailing bits at offset 42");
}

}  // namespace
}  // namespace qv::base
