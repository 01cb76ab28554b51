/*
 * Tests the line framing at three levels: the decoder fed from memory, the encoder, and the reader
 * and writer over a real socket pair. The decoder takes bytes in arbitrary pieces, and its lines
 * are drawn out until it needs more input or fails. Most decoder cases run with several piece
 * sizes, since the result must not depend on how the bytes arrive.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qv/ipc/codec.hpp"
#include "qv/ipc/socket_fd.hpp"
#include "qv/ipc/socket_lines.hpp"
#include "transport_test_support.hpp"

namespace qv::ipc {
namespace {

// Every line the decoder gives for `input` fed in pieces of `chunk` bytes, then the
// failure text if one ended it.
std::vector<std::string> decode(std::string_view input, std::size_t chunk) {
  LineDecoder decoder;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    decoder.feed(input.substr(at, chunk));
    // One piece may complete several lines, so the decoder is drained before the next feed.
    for (;;) {
      auto line = decoder.next_line();
      // Two levels of result: a failed outer one ends the decoding, an empty inner one means no
      // complete line yet.
      if (!line) {
        out.push_back("error: " + line.error().text());
        return out;
      }
      if (!*line) break;
      out.push_back(std::move(**line));
    }
  }
  return out;
}

std::vector<std::string> decode_in_every_chunking(std::string_view input) {
  // The input in one piece serves as the reference. The 1 for an empty input keeps the step from
  // being zero.
  auto whole = decode(input, input.size() == 0 ? 1 : input.size());
  // Size 1 splits each carriage return from its line feed, and 4096 leaves small inputs whole.
  for (std::size_t chunk : {1, 2, 3, 7, 4096}) {
    EXPECT_EQ(decode(input, chunk), whole) << "chunk " << chunk;
  }
  return whole;
}

using Lines = std::vector<std::string>;

TEST(TransportCodecTest, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  // Only the one carriage return directly before a line feed goes: "b\r\r\n" gives "b\r", and the
  // one inside "c\rd" stays. An empty line is a line, but "partial" has no line feed and is not
  // given out.
  EXPECT_EQ(decode_in_every_chunking("{\"id\":1}\r\n\nb\r\r\nc\rd\npartial"),
            (Lines{"{\"id\":1}", "", "b\r", "c\rd"}));
}

TEST(TransportCodecTest, LineOfExactlyTheMaximumIsAccepted) {
  // The line feed does not count towards the maximum.
  const std::string line(kMaxLineLength, 'x');
  EXPECT_EQ(decode_in_every_chunking(line + "\nnext\n"), (Lines{line, "next"}));
}

TEST(TransportCodecTest, MoreThanTheMaximumWithoutLineFeedFails) {
  // One byte over the limit is enough to fail, without waiting for a line feed.
  const std::string too_long(kMaxLineLength + 1, 'x');
  const Lines failed{"error: max line length exceeded"};
  EXPECT_EQ(decode_in_every_chunking(too_long), failed);
  // The line feed right after the excess byte comes too late, however the bytes arrive.
  EXPECT_EQ(decode_in_every_chunking(too_long + "\n"), failed);
  // Lines completed before the failure are still delivered; "later" is not.
  EXPECT_EQ(decode_in_every_chunking("ok\n" + too_long + "\nlater\n"),
            (Lines{"ok", "error: max line length exceeded"}));
}

TEST(TransportCodecTest, FailureIsFinal) {
  // With a limit of 4, the five bytes of "abcde" fail at once. The word "fine" would fit, yet the
  // decoder must repeat its error instead of picking up at the next line feed.
  LineDecoder decoder(4);
  decoder.feed("abcde");
  ASSERT_FALSE(decoder.next_line());
  decoder.feed("\nfine\n");
  auto again = decoder.next_line();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CodecError::max_line_length_exceeded());
}

TEST(TransportCodecTest, ChecksUtf8Strictly) {
  // Sequences of one to four bytes, ending with U+FFFF, which is a noncharacter but validly
  // encoded.
  for (std::string valid :
       {"plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x90\x8D\x88", "\xEF\xBF\xBF"}) {
    EXPECT_EQ(decode(valid + "\n", 64), Lines{valid});
  }
  // Besides stray and cut-off bytes these are overlong forms (C0 AF for a slash), a surrogate (ED
  // A0 80), a value above U+10FFFF (F4 90 80 80) and a five-byte form.
  for (std::string invalid : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                              "\xF4\x90\x80\x80", "\xE2\x82", "a\x80", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_EQ(decode("ok\n" + invalid + "\nlater\n", 64),
              (Lines{"ok", "error: Unable to decode input as UTF8"}))
        << testing::PrintToString(invalid);
  }
}

TEST(TransportCodecTest, EncoderAppendsOneLineFeed) {
  EXPECT_EQ(encode_line("{\"id\":1}"), "{\"id\":1}\n");
  EXPECT_EQ(encode_line(""), "\n");
}

TEST(TransportCodecTest, ReaderAndWriterCarryLinesOverASocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketFd writer(fds[0]);
  SocketFd reading(fds[1]);
  const std::string big(kMaxLineLength, 'y');
  ASSERT_TRUE(write_line(writer.get(), "first"));
  // Leaves "third" without its line feed, so the reader has to keep it until more bytes come.
  ASSERT_EQ(::send(writer.get(), "second\r\nthird", 13, 0), 13);

  LineReader reader(reading.get());
  EXPECT_EQ(transport_test::next_text(reader), "first");
  EXPECT_EQ(transport_test::next_text(reader), "second");
  // The big line is written while the reader waits; the socket buffer is smaller than it.
  std::thread sender([&] {
    // The leading line feed completes "third"; the line feed added by write_line() then ends the
    // big line.
    EXPECT_TRUE(write_line(writer.get(), "\n" + big));
    EXPECT_EQ(::send(writer.get(), "tail", 4, 0), 4);
    // Closed inside the thread so that the reader meets the end of the stream after the tail.
    writer.reset();
  });
  EXPECT_EQ(transport_test::next_text(reader), "third");
  EXPECT_EQ(transport_test::next_text(reader), big);
  // Joining before the big line was read would hang, because the sender cannot finish until the
  // reader makes room.
  sender.join();
  // The end of the stream, and again; the tail without a line feed is no line.
  EXPECT_EQ(transport_test::next_text(reader), "<end>");
  EXPECT_EQ(transport_test::next_text(reader), "<end>");
}

TEST(TransportCodecTest, WriterReportsAClosedPeerWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketFd writer(fds[0]);
  ::close(fds[1]);
  // A plain write to a closed peer raises SIGPIPE, which by default ends the process; getting past
  // this line is part of the test.
  auto written = write_line(writer.get(), "hello");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CodecError::Kind::kIo);
  EXPECT_EQ(written.error().io_error(), std::errc::broken_pipe);
  EXPECT_EQ(written.error().text(), "Broken pipe");
}

}  // namespace
}  // namespace qv::ipc
