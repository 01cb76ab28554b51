/*
 * Moves packets in batches between fixed-size slots and kernel sockets, and checks that counts,
 * order and sizes survive. Slot bookkeeping is tried without a socket; the other tests fill one
 * batch, send it through one end of a connected pair and read it at the other. The sockets do not
 * block, so a short count rather than a wait shows that the kernel had no more data or room. A
 * batch is cleared before it is reused for receiving, since a full one offers no slot.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "data/packet_io.hpp"

namespace qv::openvpn_core::data {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two non-blocking UDP sockets on loopback, connected to each other.
struct UdpPair {
  UdpPair() {
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }
    // Connecting needs the peer's port, which the kernel picks at bind, so this loop can run only
    // after both sockets are bound. 1 - i is the other end: socket 0 connects to socket 1 and the
    // reverse.
    for (int i = 0; i < 2; ++i) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      ::getsockname(fds[1 - i], reinterpret_cast<sockaddr*>(&peer), &size);
      EXPECT_EQ(::connect(fds[i], reinterpret_cast<sockaddr*>(&peer), size), 0);
    }
  }
  ~UdpPair() {
    for (int fd : fds) ::close(fd);
  }
  int fds[2];
};

Bytes datagram(std::size_t size, std::uint8_t mark) {
  return Bytes(size, mark);
}

TEST(PacketBatch, SlotsHeadroomAndPush) {
  PacketBatch batch(2, 64, 8);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.push(datagram(10, 1)));
  EXPECT_FALSE(batch.push(datagram(65, 2)));  // larger than a slot
  // The slot comes at its full 64 bytes, whatever will be written to it. It counts as a packet
  // only after the commit.
  auto slot = batch.next_slot();
  ASSERT_EQ(slot.size(), 64u);
  slot[0] = 7;
  batch.commit(1);
  EXPECT_TRUE(batch.full());
  // A full batch answers with an empty span, and refuses even one byte that would fit a slot.
  EXPECT_TRUE(batch.next_slot().empty());
  EXPECT_FALSE(batch.push(datagram(1, 3)));
  EXPECT_EQ(batch[0].size(), 10u);
  EXPECT_EQ(batch[1][0], 7);
  // The headroom sits right in front of its packet.
  EXPECT_EQ(batch.headroom_of(1).data() + 8, batch[1].data());
  batch.clear();
  EXPECT_EQ(batch.size(), 0u);
}

TEST(UdpBatch, SendsAndReceivesInBatchesUntilEmpty) {
  UdpPair pair;
  UdpBatch sender(pair.fds[0], 4);
  UdpBatch receiver(pair.fds[1], 4);
  PacketBatch out(6, 1500);
  // Sizes 100 to 105 and fill bytes 0 to 5 tell the datagrams apart, so the receiving side can
  // check both order and boundaries.
  for (std::uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(out.push(datagram(100 + i, i)));
  auto sent = sender.send(out);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 6u);  // two calls of at most four

  // Five slots for six datagrams: the first receive must stop for lack of slots and leave the
  // sixth in the kernel's queue.
  PacketBatch in(5, 1500, 16);
  auto got = receiver.receive(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5u);  // the batch is full
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(in[i].size(), 100 + i);
    EXPECT_EQ(in[i][0], i);
  }
  in.clear();
  got = receiver.receive(in);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(in[0].size(), 105u);
  got = receiver.receive(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);  // nothing more: EAGAIN is no error
}

TEST(UdpBatch, TruncatedDatagramsAreDroppedAndTheRestKeptInOrder) {
  UdpPair pair;
  UdpBatch sender(pair.fds[0], 8);
  UdpBatch receiver(pair.fds[1], 8);
  // Only the middle datagram exceeds the 100-byte slots used below, so a gap or a swap among the
  // kept ones would show.
  const Bytes a = datagram(50, 1), big = datagram(300, 2), b = datagram(60, 3);
  const std::span<const std::uint8_t> list[] = {a, big, b};
  ASSERT_EQ(sender.send(list).value_or(0), 3u);
  PacketBatch in(8, 100);
  ASSERT_EQ(receiver.receive(in).value_or(0), 2u);
  EXPECT_EQ(Bytes(in[0].begin(), in[0].end()), a);
  EXPECT_EQ(Bytes(in[1].begin(), in[1].end()), b);
  EXPECT_EQ(receiver.dropped_truncated(), 1u);
}

// A datagram socket pair whose reader does not read: its queue fills and the sender's call
// stops short without an error; the rest goes once the reader has read.
TEST(UdpBatch, SendStopsWhenTheSocketWouldBlock) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  UdpBatch sender(fds[0], 16);
  UdpBatch receiver(fds[1], 16);
  PacketBatch out(256, 1400);
  while (out.push(datagram(1400, 9))) {
  }
  auto sent = sender.send(out);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  ASSERT_GT(*sent, 0u);
  ASSERT_LT(*sent, 256u);
  std::size_t received = 0;
  std::size_t done = *sent;
  PacketBatch in(16, 1500);
  while (received < 256) {
    in.clear();
    auto got = receiver.receive(in);
    ASSERT_TRUE(got.has_value());
    received += *got;
    if (done < 256) {
      // The second argument is the index of the first packet to send, so packets already sent are
      // not repeated.
      auto more = sender.send(out, done);
      ASSERT_TRUE(more.has_value());
      done += *more;
    } else if (*got == 0) {
      break;
    }
  }
  EXPECT_EQ(done, 256u);
  EXPECT_EQ(received, 256u);
  // Starting past the last packet is a success with nothing sent; value_or(1) makes an error fail
  // the check too.
  EXPECT_EQ(sender.send(out, 256).value_or(1), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qv::openvpn_core::data
