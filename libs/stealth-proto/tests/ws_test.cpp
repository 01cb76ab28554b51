/*
 * Encodes and decodes WebSocket frames, comparing them with literal bytes and with each other.
 * Decoding has three outcomes: an error, no frame yet because more bytes are needed, or a frame
 * with the number of bytes it used, by which the caller moves on. The flag passed to decode says
 * whether frames must be masked, as those sent to a server are, and a mismatch is an error either
 * way. Encoding appends to a buffer, so several frames can be written one after another.
 */
#include "qv/stealth_proto/ws.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace qv::stealth_proto::ws {
namespace {

using testing::counting;
using Bytes = std::vector<std::uint8_t>;

// Payload byte i is XORed with key byte i modulo 4.
constexpr MaskingKey kKey{0x37, 0xfa, 0x21, 0x3d};

// Uses EXPECT because an ASSERT returns without a value, which a function returning Bytes does not
// allow. After a failure the bytes may be empty and the calling test goes on.
Bytes encoded(std::uint8_t opcode, const Bytes& payload, std::optional<MaskingKey> mask) {
  Bytes out;
  EXPECT_TRUE(encode(out, opcode, payload, mask));
  return out;
}

// RFC 6455, section 5.7: "Hello" masked with 37 fa 21 3d, here in a binary frame.
TEST(WsTest, EncodesAndDecodesTheMaskedExampleOfTheRfc) {
  // 0x82 is the final-frame bit with opcode 2, and 0x85 is the mask bit with length 5. "H" is 0x48
  // ^ 0x37 = 0x7f, and the fifth letter uses the first key byte again: 0x6f ^ 0x37 = 0x58.
  const Bytes wire{0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  EXPECT_EQ(encoded(kBinary, testing::bytes_of("Hello"), kKey), wire);
  const auto frame = decode(wire, true);
  // Both levels need a test: the outer one for an error, the inner one for an incomplete frame.
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ(**frame, (Frame{kBinary, testing::bytes_of("Hello"), wire.size()}));
}

TEST(WsTest, NotYetWhileOnlyTheBeginningOfAFrameIsThere) {
  const Bytes long_frame = encoded(kBinary, counting(300), std::nullopt);
  const Bytes masked_frame = encoded(kPing, counting(5), kKey);
  // 300 bytes need the 16-bit length form. The masked ping has 2 bytes of header, 4 of key and 5
  // of payload, so cutting it after 4 bytes leaves half of the key.
  const struct {
    const char* name;
    Bytes input;
    bool masked;
  } cases[] = {
      {"nothing", {}, false},
      {"one byte", {0x82}, false},
      {"16-bit form cut after 3 bytes", {0x82, 126, 0x01}, false},
      {"last payload byte missing", Bytes(long_frame.begin(), long_frame.end() - 1), false},
      {"masking key cut", Bytes(masked_frame.begin(), masked_frame.begin() + 4), true},
      {"masked payload cut", Bytes(masked_frame.begin(), masked_frame.end() - 1), true},
  };
  for (const auto& c : cases) {
    const auto frame = decode(c.input, c.masked);
    // Running out of bytes must not be an error, or a frame that arrives in pieces would count as
    // malformed.
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().text();
    EXPECT_FALSE(frame->has_value()) << c.name;
  }
}

TEST(WsTest, RefusesFramesInTheOrderOfItsChecks) {
  // Rows with two faults fix the order: first byte, then mask, 64-bit length, shortest length
  // form, size of control frames, and close payload last. {0x82, 0xFF} has both an unwanted mask
  // and a 64-bit length and reports the mask. Several rows end right after the header, so these
  // errors are given without waiting for the payload.
  const struct {
    const char* name;
    Bytes input;
    bool masked;
    Error error;
  } cases[] = {
      {"text", {0x81, 0x00}, false, malformed("frame")},
      {"continuation", {0x80, 0x00}, false, malformed("frame")},
      {"binary without FIN", {0x02, 0x00}, false, malformed("frame")},
      {"RSV1", {0xC2, 0x00}, false, malformed("frame")},
      {"RSV2", {0xA2, 0x00}, false, malformed("frame")},
      {"RSV3", {0x92, 0x00}, false, malformed("frame")},
      {"opcode 3", {0x83, 0x00}, false, malformed("frame")},
      {"opcode 7", {0x87, 0x00}, false, malformed("frame")},
      {"opcode 11", {0x8B, 0x00}, false, malformed("frame")},
      {"opcode 15", {0x8F, 0x00}, false, malformed("frame")},
      {"bad opcode before the mask", {0x81, 0x80}, false, malformed("frame")},
      {"masked to the client", {0x82, 0x80, 1, 2, 3, 4}, false, malformed("frame mask")},
      {"unmasked to the server", {0x82, 0x00}, true, malformed("frame mask")},
      {"mask before the 64-bit length", {0x82, 0xFF}, false, malformed("frame mask")},
      {"64-bit length", {0x82, 127}, false, too_long("frame")},
      {"64-bit length, masked", {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, true, too_long("frame")},
      {"16-bit form for 100 bytes", {0x82, 126, 0, 100}, false, malformed("frame length")},
      {"16-bit form for 125 bytes", {0x82, 126, 0, 125}, false, malformed("frame length")},
      {"16-bit form, length before control", {0x89, 126, 0, 5}, false, malformed("frame length")},
      {"ping in the 16-bit form", {0x89, 126, 0, 126}, false, malformed("control frame")},
      {"close in the 16-bit form", {0x88, 126, 1, 0}, false, malformed("control frame")},
      {"1-byte close payload", {0x88, 1, 0x03}, false, malformed("close frame")},
      {"close code 1005", {0x88, 2, 0x03, 0xED}, false, malformed("close frame")},
  };
  for (const auto& c : cases) {
    const auto frame = decode(c.input, c.masked);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error(), c.error) << c.name << ": " << frame.error().text();
  }
}

TEST(WsTest, ErrorTextsFollowTheTemplates) {
  EXPECT_EQ(malformed("frame mask").text(), "malformed frame mask");
  EXPECT_EQ(too_long("frame").text(), "frame is too long");
  // The error also works as an argument of fmt and gives the same text there.
  EXPECT_EQ(fmt::format("{}", malformed("close frame")), "malformed close frame");
}

TEST(WsTest, AcceptsOnlyTheListedCloseCodesWithAUtf8Reason) {
  // Writes the code with its high byte first, so 1000 becomes 0x03 0xE8, and then the reason.
  const auto close_payload = [](unsigned code, std::string_view reason = "") {
    Bytes payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)};
    payload.insert(payload.end(), reason.begin(), reason.end());
    return payload;
  };
  for (const unsigned code :
       {1000u, 1001u, 1002u, 1003u, 1007u, 1010u, 1014u, 3000u, 4000u, 4999u}) {
    EXPECT_TRUE(valid_close(close_payload(code))) << code;
    EXPECT_TRUE(valid_close(close_payload(code, "bye \xC3\xA9t\xC3\xA9"))) << code;
  }
  // The values just outside the ranges are here, such as 999, 2999 and 5000, and so are codes like
  // 1005 and 1006 that may not be sent in a frame.
  for (const unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 2999u, 5000u, 65535u}) {
    EXPECT_FALSE(valid_close(close_payload(code))) << code;
  }
  // A close may have no payload at all, but a single byte is half a code and is refused.
  EXPECT_TRUE(valid_close({}));
  EXPECT_FALSE(valid_close(Bytes{0x03}));
  // In turn: a byte that UTF-8 does not use, a character cut short, an overlong zero, a surrogate,
  // and a value above U+10FFFF.
  for (const std::string_view reason :
       {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "ok\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_close(close_payload(1000, reason))) << testing::bytes_of(reason).size();
  }

  // The same rule inside decode, which also accepts an empty close.
  const auto empty = decode(encoded(kClose, {}, std::nullopt), false);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->payload.empty());
  // The payload is masked on the wire, so the reason can be judged only after unmasking.
  const auto bad = decode(encoded(kClose, close_payload(1000, "\xFF"), kKey), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), malformed("close frame"));
}

TEST(WsTest, DecodesTwoFramesOneAfterTheOther) {
  Bytes input = encoded(kBinary, counting(200), std::nullopt);
  // 204 bytes: 4 of header, since 200 does not fit the short form, and the payload.
  const std::size_t first_size = input.size();
  ASSERT_TRUE(encode(input, kPing, counting(3), std::nullopt));

  const auto first = decode(input, false);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->opcode, kBinary);
  EXPECT_EQ((*first)->payload, counting(200));
  EXPECT_EQ((*first)->consumed, first_size);

  // The count is relative to the span passed in, so the second frame reports its own 5 bytes, 2 +
  // 3, and not its end in the buffer.
  const auto second = decode(std::span(input).subspan((*first)->consumed), false);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, (Frame{kPing, counting(3), 5}));
}

TEST(WsTest, EncodeChoosesTheLengthFormAndRefusesWhatItCannotCarry) {
  // The short form ends at 125 and the 16-bit form at 65535; beyond that encoding is refused, as
  // there is no 64-bit form. Control frames stop at 125 whatever the form.
  const struct {
    std::uint8_t opcode;
    std::size_t payload;
    std::size_t header;  // 0: refused
  } cases[] = {
      {kBinary, 0, 2},     {kBinary, 125, 2},    {kBinary, 126, 4}, {kBinary, 65535, 4},
      {kBinary, 65536, 0}, {kPong, 125, 2},      {kPong, 126, 0},   {kPing, 126, 0},
      {kClose, 126, 0},    {kBinary, 100000, 0},
  };
  for (const auto& c : cases) {
    for (const bool masked : {false, true}) {
      // The byte already in the buffer shows that encode appends. It moves the frame's first byte
      // to out[1] and its length byte to out[2].
      Bytes out{0xAA};
      const auto result =
          encode(out, c.opcode, counting(c.payload), masked ? std::optional(kKey) : std::nullopt);
      if (c.header == 0) {
        ASSERT_FALSE(result) << c.payload;
        EXPECT_EQ(result.error(), too_long("frame"));
        // A refusal must leave the buffer untouched, because it may already hold earlier frames.
        EXPECT_EQ(out, Bytes{0xAA}) << "nothing appended";
        continue;
      }
      ASSERT_TRUE(result) << c.payload;
      EXPECT_EQ(out.size(), 1 + c.header + (masked ? 4 : 0) + c.payload) << c.payload;
      EXPECT_EQ(out[1], 0x80 | c.opcode);
      EXPECT_EQ(out[2] & 0x80, masked ? 0x80 : 0);
      // The lower 7 bits hold the length itself up to 125, or the marker 126 when two length bytes
      // follow.
      EXPECT_EQ(out[2] & 0x7f, c.header == 4 ? 126 : static_cast<int>(c.payload));
    }
  }
}

TEST(WsTest, EncodeThenDecodeWithTheMatchingMaskFlagRoundTrips) {
  // The sizes lie on both sides of the change of length form and at its upper end. The close
  // payload is code 1000 with the reason "ok"; an arbitrary one would be refused by decode.
  const struct {
    std::uint8_t opcode;
    Bytes payload;
  } cases[] = {
      {kBinary, {}},
      {kBinary, counting(125)},
      {kBinary, counting(126)},
      {kBinary, counting(2048)},
      {kBinary, counting(65535)},
      {kPing, counting(125)},
      {kPong, {}},
      {kClose, {}},
      {kClose, {0x03, 0xE8, 'o', 'k'}},
  };
  for (const auto& c : cases) {
    for (const bool masked : {false, true}) {
      const auto wire = encoded(c.opcode, c.payload, masked ? std::optional(kKey) : std::nullopt);
      const auto frame = decode(wire, masked);
      ASSERT_TRUE(frame && frame->has_value()) << int(c.opcode) << " " << c.payload.size();
      // The bytes used must equal the whole wire size, which for 65535 masked bytes is 4 + 4 +
      // 65535 = 65543.
      EXPECT_EQ(**frame, (Frame{c.opcode, c.payload, wire.size()}));
    }
  }
}

}  // namespace
}  // namespace qv::stealth_proto::ws
