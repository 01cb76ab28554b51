/*
 * Checks the key exchange messages and the key block derived from them. Client messages are
 * compared with a fixed byte layout, while hand-built server messages are read whole, cut short,
 * followed by other data and with a wrong method. The reader's result has two layers: an error
 * outside, and inside it an empty value for as long as bytes are missing.
 */
#include "key_exchange.hpp"

#include <gtest/gtest.h>

namespace qv::openvpn_core {
namespace {

// Builds four zero bytes, the method number, 64 random bytes valued 0 to 63 and the options, so
// that a test can tell an offset from the value found there.
std::vector<std::uint8_t> server_message(std::string_view options) {
  std::vector<std::uint8_t> message = {0, 0, 0, 0, 2};
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<std::uint8_t>(i));
  // The length counts the closing zero: "V4" is sent as 3.
  const auto size = options.size() + 1;
  message.push_back(static_cast<std::uint8_t>(size >> 8));
  message.push_back(static_cast<std::uint8_t>(size));
  message.insert(message.end(), options.begin(), options.end());
  message.push_back(0);
  for (int i = 0; i < 3; ++i) message.insert(message.end(), {0, 0});  // empty strings
  return message;
}

TEST(KeyExchange, TheClientMessageHasKeyMethodTwoLayout) {
  const auto source = make_client_key_source();
  ASSERT_TRUE(source.has_value());
  const auto message = client_key_message(*source, "V4", "IV_VER=3\n");
  const auto bytes = message.span();
  ASSERT_EQ(bytes.size(), 5u + 48 + 32 + 32 + (2 + 3) + 2 + 2 + (2 + 10));
  EXPECT_EQ(bytes[4], 2);
  EXPECT_TRUE(std::equal(bytes.begin() + 5, bytes.begin() + 53, source->pre_master.begin()));
  // The options length starts at 5 + 48 + 32 + 32 = 117, high byte first.
  EXPECT_EQ(bytes[117], 0);
  EXPECT_EQ(bytes[118], 3);  // "V4" and its zero
  EXPECT_EQ(bytes[bytes.size() - 11], 10);
}

TEST(KeyExchange, ReadsTheServerMessageOnceComplete) {
  const auto message = server_message("V4,dev-type tun");
  std::size_t consumed = 0;
  // The cuts fall before any byte, inside the random bytes, right after the options length (5 + 64
  // + 2 = 71) and inside the options text.
  for (std::size_t cut : {std::size_t{0}, std::size_t{40}, std::size_t{71}, std::size_t{80}}) {
    const auto partial = read_server_key_message(std::span(message).first(cut), consumed);
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->has_value()) << cut;
  }
  std::vector<std::uint8_t> followed = message;
  // Bytes of a following message must stay unread, so consumed has to stop at the first message's
  // end.
  followed.insert(followed.end(), {'P', 'U', 'S', 'H', 0});
  const auto read = read_server_key_message(followed, consumed);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->options, "V4,dev-type tun");
  // The second random field starts after 32 bytes, so its first value is 32.
  EXPECT_EQ((*read)->random2[0], 32);
  EXPECT_EQ(consumed, message.size());

  auto wrong_method = message;
  wrong_method[4] = 1;
  EXPECT_FALSE(read_server_key_message(wrong_method, consumed).has_value());
}

TEST(KeyExchange, PrfKeyBlockDependsOnEveryInput) {
  auto client = make_client_key_source();
  ASSERT_TRUE(client.has_value());
  std::size_t consumed = 0;
  const auto server = read_server_key_message(server_message("V4"), consumed);
  ASSERT_TRUE(server.has_value() && server->has_value());
  const std::array<std::uint8_t, 8> ours{1}, theirs{2};
  const auto block = prf_key_block(*client, **server, ours, theirs);
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(block->size(), kKeyBlockBytes);
  EXPECT_TRUE(*block == *prf_key_block(*client, **server, ours, theirs));
  // Swapping the two session ids must change the block, so their order counts as well as their
  // values.
  EXPECT_FALSE(*block == *prf_key_block(*client, **server, theirs, ours));
  // One flipped bit in the client's random bytes is enough to change the block.
  client->random2[0] ^= 1;
  EXPECT_FALSE(*block == *prf_key_block(*client, **server, ours, theirs));
}

}  // namespace
}  // namespace qv::openvpn_core
