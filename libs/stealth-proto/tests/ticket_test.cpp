/*
 * Signs tickets with fixed seeds, then checks their byte layout, their signature and the
 * conditions under which they are admitted. A ticket goes from sign, through its base64url text,
 * to verify, which needs the text, a list of public keys, the node's name and the current time.
 * Seeds, values and times are constants, so the sizes and texts expected here are exact. The last
 * test covers keys that are read from text instead of derived.
 */
#include "qv/stealth_proto/ticket.hpp"

#include <gtest/gtest.h>

#include "qv/base/encoding.hpp"

namespace qv::stealth_proto::ticket {
namespace {

// The hex must be valid and must not decode to more bytes than a Key holds: the result is
// dereferenced unchecked, and the copy is bounded by the source alone. Fewer bytes would leave
// zeros at the end.
Key key_of(std::string_view hex) {
  Key key{};
  const auto bytes = *base::hex_decode(hex);
  std::ranges::copy(bytes, key.begin());
  return key;
}

// Fills the seed with consecutive bytes, so seed(0), seed(32) and seed(64) share no byte value.
Key seed(std::uint8_t first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

Value value_of(std::uint8_t fill) {
  Value value{};
  value.fill(fill);
  return value;
}

constexpr std::uint64_t kExpiry = 1'800'000'000;

struct Signed {
  std::string text;
  std::vector<Key> keys;
};

// A ticket for node "a" signed with the second of three keys.
Signed second_of_three() {
  const std::vector<Key> keys{*public_key(seed(0)), *public_key(seed(32)), *public_key(seed(64))};
  return {*sign("a", kExpiry, value_of(7), seed(32)), keys};
}

// A published pair pins the derivation itself. The other tests pair public_key with sign and would
// not notice if both were wrong in the same way.
TEST(TicketTest, DerivesTheRfc8032PublicKey) {
  const auto derived =
      public_key(key_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, key_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

TEST(TicketTest, LaysOutTheTicketAndSignsTheContextAndBody) {
  const auto text = sign("node-1", 0x0102030405060708, value_of(0xAB), seed(1));
  ASSERT_TRUE(text);
  const auto bytes = *base::base64url_decode(*text);
  // 106 bytes are fixed: 1 leading byte, 8 of expiry with the highest first, 32 of value, 1 of
  // name length and 64 of signature. The name adds its own length, here 6.
  ASSERT_EQ(bytes.size(), 106u + 6);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.begin() + 9),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(std::all_of(bytes.begin() + 9, bytes.begin() + 41, [](auto b) { return b == 0xAB; }));
  EXPECT_EQ(bytes[41], 6);
  EXPECT_EQ(std::string(bytes.begin() + 42, bytes.begin() + 48), "node-1");

  const std::vector<std::uint8_t> body(bytes.begin(), bytes.begin() + 48);
  // The signature covers more than the body: 29 bytes of context text and a zero byte come first,
  // so 48 bytes of body give 78 signed bytes.
  const auto signed_bytes = message(body);
  ASSERT_EQ(signed_bytes.size(), 30u + body.size());
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 29), kContextText);
  EXPECT_EQ(signed_bytes[29], 0);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), signed_bytes.begin() + 30));
}

TEST(TicketTest, VerifiesUntilTheExpiryForItsNodeOnly) {
  const auto [text, keys] = second_of_three();
  // The expiry is exclusive: a ticket is refused from the second kExpiry on. Names must match
  // exactly, so a longer name, an empty one or another case fails even at time 0.
  const struct {
    std::string_view node;
    std::uint64_t now;
    bool admitted;
  } cases[] = {
      {"a", 0, true},  {"a", kExpiry - 1, true}, {"a", kExpiry, false}, {"a", kExpiry + 1, false},
      {"b", 0, false}, {"aa", 0, false},         {"", 0, false},        {"A", 0, false},
  };
  for (const auto& c : cases) {
    const auto ticket = verify(text, keys, c.node, c.now);
    ASSERT_EQ(ticket.has_value(), c.admitted) << c.node << " at " << c.now;
    if (ticket) {
      EXPECT_EQ(*ticket, (Ticket{"a", kExpiry, value_of(7)}));
    }
  }
}

TEST(TicketTest, FailsAfterAnyChangeOfItsText) {
  const auto [text, keys] = second_of_three();
  ASSERT_TRUE(verify(text, keys, "a", 0));
  auto bytes = *base::base64url_decode(text);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      // The second XOR with the same bit restores the byte, so one bit differs at a time.
      bytes[i] ^= flip;
      EXPECT_FALSE(verify(base::base64url_encode(bytes), keys, "a", 0)) << "byte " << i;
      bytes[i] ^= flip;
    }
  }
  // The text has 143 characters for 107 bytes, so one "=" would be its regular padding, yet it is
  // refused too. One ticket therefore has a single accepted spelling.
  for (const std::string& changed :
       {text + "=", text + "==", text + "A", text.substr(1), text.substr(0, text.size() - 1),
        " " + text, text + "\n", std::string{}}) {
    EXPECT_FALSE(verify(changed, keys, "a", 0)) << changed;
  }
}

TEST(TicketTest, TheFirstKeyThatVerifiesDecides) {
  const auto [text, keys] = second_of_three();
  EXPECT_TRUE(verify(text, keys, "a", 0));
  EXPECT_TRUE(verify(text, std::vector<Key>{keys[1]}, "a", 0));
  // Leaving out the signing key must fail even though the other keys are valid; an empty list
  // admits nothing.
  EXPECT_FALSE(verify(text, std::vector<Key>{keys[0], keys[2]}, "a", 0));
  EXPECT_FALSE(verify(text, std::vector<Key>{}, "a", 0));
  // A key that is no point on the curve is passed over.
  Key not_a_point{};
  not_a_point.fill(0xFF);
  EXPECT_TRUE(verify(text, std::vector<Key>{not_a_point, keys[1]}, "a", 0));
}

TEST(TicketTest, NodeNamesUpTo255Bytes) {
  const std::string name255(255, 'n');
  const auto longest = sign(name255, kExpiry, value_of(1), seed(3));
  ASSERT_TRUE(longest);
  // The length byte limits the name to 255. 106 + 255 = 361 bytes make 120 full groups and one
  // byte over, thus 480 + 2 characters. The 31 added at the end of the test give 513.
  EXPECT_EQ(longest->size(), 482u);
  EXPECT_EQ(base::base64url_decode(*longest)->size(), 361u);
  const std::vector<Key> keys{*public_key(seed(3))};
  EXPECT_TRUE(verify(*longest, keys, name255, 0));

  const auto too_long_name = sign(name255 + "n", kExpiry, value_of(1), seed(3));
  ASSERT_FALSE(too_long_name);
  EXPECT_EQ(too_long_name.error(), too_long("node name"));
  EXPECT_EQ(too_long_name.error().text(), "node name is too long");

  // A well-signed ticket text longer than 512 characters is refused before it is decoded.
  EXPECT_FALSE(verify(*longest + std::string(31, 'A'), keys, name255, 0));
}

TEST(TicketTest, ReadsKeysWrittenAsText) {
  const Key expected = seed(0);
  const std::string text = base::base64url_encode(expected);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(key_from_text(text), expected);
  // Surrounding white space is dropped here, whereas verify refuses it around a ticket.
  EXPECT_EQ(key_from_text("  " + text + " \n"), expected);

  std::string with_plus = text;
  with_plus[5] = '+';
  // 32 bytes take 43 characters without padding. Wrong lengths, padding and the "+" of the
  // standard alphabet all give the same error.
  for (const std::string& bad : {text + "A", text + "=", text.substr(1), with_plus,
                                 base::base64_encode(expected), std::string{}}) {
    const auto key = key_from_text(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error(), malformed("key"));
  }
}

}  // namespace
}  // namespace qv::stealth_proto::ticket
