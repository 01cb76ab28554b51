/*
 * Pins down the format that hides a datagram's length by zero-padding it to one of six frame
 * sizes. The tests seal datagrams and open them again, compare header bytes and sizes with fixed
 * tables, and feed hand-built broken frames to the opener. Opening has three outcomes that the
 * tests keep apart: an error, a padding frame with no datagram, and a datagram that may be empty.
 */
#include "qv/stealth_proto/frame.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace qv::stealth_proto::frame {
namespace {

using testing::counting;

// An all-zero frame means type 0 and length 0, so the empty datagram has to come back as a present
// but empty value; padding comes back as no value.
TEST(FrameTest, EmptyDatagramSealsToAZeroFrameThatOpensEmpty) {
  const auto sealed = seal({});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, std::vector<std::uint8_t>(128, 0));
  const auto opened = open(*sealed);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->has_value()) << "an empty datagram is not padding";
  EXPECT_TRUE((*opened)->empty());
}

// The size must hold the datagram and its 3-byte header: 1533 bytes fill 1536, 1534 need 2048.
TEST(FrameTest, SealsIntoTheSmallestSizeThatHoldsTheHeader) {
  // The pairs sit on both sides of each step: 125 + 3 fills 128 exactly, while 126 + 3 = 129 moves
  // on to 256.
  const struct {
    std::size_t datagram;
    std::size_t frame;
  } cases[] = {{1, 128},     {125, 128},   {126, 256},   {253, 256},   {254, 512},  {1021, 1024},
               {1022, 1536}, {1533, 1536}, {1534, 2048}, {1535, 2048}, {2045, 2048}};
  for (const auto& c : cases) {
    const auto datagram = counting(c.datagram);
    const auto sealed = seal(datagram);
    ASSERT_TRUE(sealed) << c.datagram;
    ASSERT_EQ(sealed->size(), c.frame) << c.datagram;
    EXPECT_EQ((*sealed)[0], kDatagramType);
    // The length is stored high byte first, right after the type byte.
    EXPECT_EQ((*sealed)[1] << 8 | (*sealed)[2], static_cast<int>(c.datagram));
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), sealed->begin() + 3));
    EXPECT_TRUE(std::all_of(sealed->begin() + 3 + static_cast<long>(c.datagram), sealed->end(),
                            [](std::uint8_t b) { return b == 0; }))
        << c.datagram;
  }
}

// The buffer is reused from one length to the next, so bytes left by an earlier seal would show as
// wrong content or non-zero padding. Starting the pattern at `length` also varies the content.
TEST(FrameTest, EveryLengthUpToTheLargestDatagramRoundTrips) {
  std::vector<std::uint8_t> out;
  for (std::size_t length = 0; length <= MAX_DATAGRAM; ++length) {
    const auto datagram = counting(length, static_cast<std::uint8_t>(length));
    ASSERT_TRUE(seal_into(out, datagram)) << length;
    const auto opened = open(out);
    ASSERT_TRUE(opened && opened->has_value()) << length;
    ASSERT_TRUE(std::ranges::equal(**opened, datagram)) << length;
  }
}

// The lengths are one past the limit, well past it, and beyond what the two length bytes can hold.
// The three nines show that a refusal happens before the buffer is touched.
TEST(FrameTest, RefusesADatagramAboveTheLargestAndKeepsTheBuffer) {
  std::vector<std::uint8_t> out{9, 9, 9};
  for (const std::size_t length : {MAX_DATAGRAM + 1, std::size_t{4096}, std::size_t{70000}}) {
    const auto sealed = seal_into(out, counting(length));
    ASSERT_FALSE(sealed) << length;
    EXPECT_EQ(sealed.error(), too_long("datagram"));
    EXPECT_EQ(sealed.error().text(), "datagram is too long");
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 9, 9}));
  }
  EXPECT_FALSE(seal(counting(MAX_DATAGRAM + 1)));
}

TEST(FrameTest, SealIntoReplacesWhatTheBufferHeld) {
  // Larger than every frame size and filled with non-zero bytes, so either a kept size or a kept
  // byte would make the comparison fail.
  std::vector<std::uint8_t> out(3000, 7);
  ASSERT_TRUE(seal_into(out, counting(10)));
  EXPECT_EQ(out, *seal(counting(10)));
}

// The six sizes are picked in order by the remainder: 6 wraps round to 128, and 0xFFFFFFFF leaves
// 3, which is 1024. Apart from the type byte the frame must be zero.
TEST(FrameTest, PaddingTakesItsSizeFromTheNumberModuloSix) {
  const struct {
    std::uint32_t r;
    std::size_t size;
  } cases[] = {{0, 128},  {1, 256},  {2, 512}, {3, 1024},
               {4, 1536}, {5, 2048}, {6, 128}, {0xFFFFFFFF, 1024}};
  for (const auto& c : cases) {
    auto expected = std::vector<std::uint8_t>(c.size, 0);
    expected[0] = kPaddingType;
    EXPECT_EQ(padding(c.r), expected) << c.r;
  }
}

TEST(FrameTest, OpensPaddingOfEverySizeAsNothing) {
  // The numbers 0 to 5 reach each of the six sizes once.
  for (std::uint32_t r = 0; r < 6; ++r) {
    const auto frame = padding(r);
    const auto opened = open(frame);
    ASSERT_TRUE(opened) << frame.size();
    EXPECT_FALSE(opened->has_value()) << frame.size();
  }
}

// A frame of `size` bytes with the given header and zero bytes after it.
std::vector<std::uint8_t> frame_of(std::size_t size, std::uint8_t type, std::uint16_t length) {
  // `size` must be at least 3 for the header. Type and length are not checked against it, which
  // lets the tests build frames that seal would not make.
  std::vector<std::uint8_t> frame(size, 0);
  frame[0] = type;
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length & 0xff);
  return frame;
}

TEST(FrameTest, OpenRefusesAnythingButACanonicalZeroPaddedFrame) {
  // 200 + 3 = 203 bytes rightly belong in 256, so the stray last byte is the only thing wrong with
  // this frame.
  auto stray_padding_byte = frame_of(256, kDatagramType, 200);
  stray_padding_byte[255] = 1;
  auto stray_in_padding_frame = frame_of(512, kPaddingType, 0);
  // Index 3 is the first byte after the header.
  stray_in_padding_frame[3] = 0x80;
  // The cases cover a size outside the six, a length that belongs in a smaller frame (100 + 3 fits
  // 128) or does not fit (126 + 3 = 129), an unknown type, and a stray byte. They must share one
  // error, so the answer does not tell which rule failed.
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
  } cases[] = {
      {"empty", {}},
      {"129 bytes", std::vector<std::uint8_t>(129, 0)},
      {"2049 bytes", std::vector<std::uint8_t>(2049, 0)},
      {"100 bytes in 256, not canonical", frame_of(256, kDatagramType, 100)},
      {"126 bytes in 128", frame_of(128, kDatagramType, 126)},
      {"length 200 in 128", frame_of(128, kDatagramType, 200)},
      {"length beyond every size", frame_of(2048, kDatagramType, 2046)},
      {"length 0xFFFF", frame_of(2048, kDatagramType, 0xFFFF)},
      {"padding with a length", frame_of(128, kPaddingType, 1)},
      {"type 2", frame_of(128, 2, 0)},
      {"type 0xFF", frame_of(1024, 0xFF, 0)},
      {"non-zero byte after a datagram", stray_padding_byte},
      {"non-zero byte in a padding frame", stray_in_padding_frame},
  };
  for (const auto& c : cases) {
    const auto opened = open(c.message);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), malformed("message")) << c.name;
    EXPECT_EQ(opened.error().text(), "malformed message");
  }
}

// The address is compared, not just the content: the datagram starts 3 bytes into the message and
// is not copied. A caller must therefore keep the message alive and unchanged while using the
// result.
TEST(FrameTest, OpenReturnsAViewIntoTheMessage) {
  const auto sealed = *seal(counting(40));
  const auto opened = open(sealed);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((*opened)->data(), sealed.data() + 3);
  EXPECT_EQ((*opened)->size(), 40u);
}

}  // namespace
}  // namespace qv::stealth_proto::frame
