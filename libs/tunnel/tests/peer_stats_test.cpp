/*
 * Feeds peer_stats() hand-written get texts and checks which peer's values come back and which
 * texts are refused. A full two-peer answer covers the choice of section, and short texts built by
 * peer_text() cover single lines. The same two peers appear as hex in the texts and as Key objects
 * in the calls, so the two forms have to agree. The limit of the clock is tested from both sides,
 * one nanosecond apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qv/tunnel/uapi.hpp"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Hex of the bytes 0x20 to 0x3f, the same key as key_of(0x20); the second one matches
// key_of(0x40).
constexpr std::string_view kFirstPeer =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr std::string_view kSecondPeer =
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

// Fills the key with consecutive bytes from `first`; the highest start used here, 0x40, ends at
// 0x5f, so no value wraps.
Key key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return Key(bytes);
}

const Key kFirst = key_of(0x20);
const Key kSecond = key_of(0x40);

// A device's answer to "get=1" with two peers, as the userspace implementation writes it.
std::string two_peer_text() {
  return std::string(
             "private_key=000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0\n"
             "listen_port=51820\n"
             "fwmark=51820\n"
             "public_key=") +
         std::string(kFirstPeer) +
         "\n"
         "endpoint=203.0.113.5:51820\n"
         "last_handshake_time_sec=1700000000\n"
         "last_handshake_time_nsec=5\n"
         "tx_bytes=111\n"
         "rx_bytes=222\n"
         "persistent_keepalive_interval=25\n"
         "allowed_ip=0.0.0.0/0\n"
         "public_key=" +
         std::string(kSecondPeer) +
         "\n"
         "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
         "protocol_version=1\n"
         "endpoint=[2001:db8::5]:443\n"
         "last_handshake_time_sec=1700000123\n"
         "last_handshake_time_nsec=456789000\n"
         "tx_bytes=9000\n"
         "rx_bytes=18446744073709551615\n"
         "persistent_keepalive_interval=25\n"
         "allowed_ip=::/0\n"
         "errno=0\n"
         "\n";
}

// Opens the first peer's section and puts `lines` in it as they are, so a caller can leave out the
// last line feed.
std::string peer_text(std::string_view lines) {
  return "public_key=" + std::string(kFirstPeer) + "\n" + std::string(lines);
}

TEST(PeerStatsTest, ReadsTheAskedPeerOnly) {
  // The second section follows another peer's, and its rx_bytes is the largest 64-bit value.
  const auto second = peer_stats(two_peer_text(), kSecond);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->tx_bytes, 9000u);
  EXPECT_EQ(second->rx_bytes, 18446744073709551615u);
  EXPECT_EQ(second->last_handshake, Clock::time_point(1700000123s + 456789000ns));

  // Here the section has to end at the next public_key line; otherwise the later 9000 would
  // replace 111.
  const auto first = peer_stats(two_peer_text(), kFirst);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (PeerStats{.rx_bytes = 222,
                               .tx_bytes = 111,
                               .last_handshake = Clock::time_point(1700000000s + 5ns)}));
}

TEST(PeerStatsTest, ToleratesCarriageReturnsMissingLastLineFeedAndJunkLines) {
  // The carriage return has to go before the number is read, since "7\r" is no decimal number.
  // Lines without an equals sign are skipped even inside the section.
  const auto text = peer_text(
      "rx_bytes=7\r\n"
      "a line without an equals sign\n"
      "\n"
      "tx_bytes=1\n"
      "tx_bytes=+8\n"  // a later value replaces the earlier one
      "last_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0");
  EXPECT_EQ(peer_stats(text, kFirst),
            (PeerStats{.rx_bytes = 7, .tx_bytes = 8, .last_handshake = std::nullopt}));
}

TEST(PeerStatsTest, MissingValuesAreZeroAndNoHandshake) {
  // A peer with no values is still found, which sets it apart from a missing peer.
  EXPECT_EQ(peer_stats(peer_text(""), kFirst), PeerStats{});
  // Nanoseconds alone count as a handshake, and they may exceed one second: 1500000000 gives 1.5
  // seconds after 1970.
  EXPECT_EQ(peer_stats(peer_text("last_handshake_time_nsec=1500000000\n"), kFirst)->last_handshake,
            Clock::time_point(1500ms));
}

TEST(PeerStatsTest, IsMalformedWhenThePeerIsMissingOrAValueDoesNotRead) {
  const Error malformed = Error::Malformed{};
  struct Case {
    const char* name;
    std::string text;
  };
  // The rows fail at three stages. In the first three the peer is not found, the next ones hold a
  // number that does not read, and the last two read well but give a time beyond the clock.
  // 18446744073709551616 and 4294967296 are each one more than their field can hold.
  const Case cases[] = {
      {"no peer", "private_key=00\nlisten_port=1\nerrno=0\n"},
      {"empty text", ""},
      {"upper-case key", "public_key=" +
                             std::string("202122232425262728292A2B2C2D2E2F"
                                         "303132333435363738393A3B3C3D3E3F") +
                             "\nrx_bytes=1\n"},
      {"letter in rx_bytes", peer_text("rx_bytes=12a\n")},
      {"negative tx_bytes", peer_text("tx_bytes=-1\n")},
      {"empty value", peer_text("rx_bytes=\n")},
      {"lone plus", peer_text("rx_bytes=+\n")},
      {"blank in value", peer_text("rx_bytes= 1\n")},
      {"rx_bytes overflow", peer_text("rx_bytes=18446744073709551616\n")},
      {"nsec beyond 32 bits", peer_text("last_handshake_time_nsec=4294967296\n")},
      {"handshake beyond the clock", peer_text("last_handshake_time_sec=18446744073709551615\n")},
      {"handshake just beyond the clock", peer_text("last_handshake_time_sec=9223372036\n"
                                                    "last_handshake_time_nsec=854775808\n")},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(peer_stats(text, kFirst), qv::unexpected(malformed)) << name;
  }
  EXPECT_EQ(malformed.text(), "WireGuard returned a malformed configuration");
}

TEST(PeerStatsTest, ReadsTheLatestHandshakeThatFitsTheClock) {
  // Together 9223372036854775807 nanoseconds, the largest signed 64-bit count. One nanosecond more
  // is the last refused row above.
  const auto stats = peer_stats(peer_text("last_handshake_time_sec=9223372036\n"
                                          "last_handshake_time_nsec=854775807\n"),
                                kFirst);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->last_handshake, Clock::time_point::max());
}

TEST(PeerStatsTest, IgnoresBadValuesOfOtherPeers) {
  // The bad value comes first, so the parser has to pass over it before it reaches the wanted
  // peer.
  const auto text =
      "public_key=" + std::string(kSecondPeer) + "\nrx_bytes=oops\n" + peer_text("rx_bytes=5\n");
  EXPECT_EQ(peer_stats(text, kFirst)->rx_bytes, 5u);
}

}  // namespace
}  // namespace qv::tunnel
