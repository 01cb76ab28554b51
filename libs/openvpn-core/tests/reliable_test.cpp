#include "reliable.hpp"

#include <gtest/gtest.h>

#include "limits.hpp"

namespace qv::openvpn_core {
namespace {

std::vector<std::uint32_t> ids(const std::vector<OutgoingMessage>& messages) {
  std::vector<std::uint32_t> result;
  for (const auto& message : messages) result.push_back(message.packet_id);
  return result;
}

TEST(ReliableSend, NumbersKeepsAWindowAndResendsWithGrowingWaits) {
  ReliableSend send(3);
  for (int i = 0; i < 5; ++i) send.queue(Opcode::Control, {static_cast<std::uint8_t>(i)});
  const auto start = Clock::now();
  EXPECT_EQ(ids(send.due(start, true)), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(send.due(start, true).empty());
  // Acknowledging a later one does not open the window while 0 is outstanding.
  send.acknowledge(2);
  EXPECT_TRUE(send.due(start, true).empty());
  send.acknowledge(0);
  EXPECT_EQ(ids(send.due(start, true)), (std::vector<std::uint32_t>{3}));
  // 1 and 3 come again after the first wait, then after twice that.
  const auto first = start + limits::kRetransmitFirst;
  EXPECT_EQ(ids(send.due(first, true)), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(send.due(first + limits::kRetransmitFirst, true).empty());
  EXPECT_EQ(ids(send.due(first + 2 * limits::kRetransmitFirst, true)),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(send.due(first + std::chrono::hours(1), false).empty());  // a stream resends nothing
  send.acknowledge(1);
  send.acknowledge(3);
  EXPECT_EQ(ids(send.due(first, true)), (std::vector<std::uint32_t>{4}));
  send.acknowledge(4);
  EXPECT_TRUE(send.idle());
}

TEST(ReliableReceive, DeliversInOrderOnceAndAcknowledgesDuplicates) {
  ReliableReceive receive(4);
  EXPECT_TRUE(receive.receive(1, {1}));
  EXPECT_TRUE(receive.take_in_order().empty());
  EXPECT_TRUE(receive.receive(0, {0}));
  EXPECT_TRUE(receive.receive(0, {0}));   // a resend: acknowledged again, delivered once
  EXPECT_FALSE(receive.receive(9, {9}));  // beyond the window
  const auto delivered = receive.take_in_order();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], std::vector<std::uint8_t>{0});
  EXPECT_EQ(delivered[1], std::vector<std::uint8_t>{1});
  EXPECT_EQ(receive.take_acks(), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(receive.receive(0, {0}));  // long after delivery: still acknowledged
  EXPECT_TRUE(receive.take_in_order().empty());
  EXPECT_EQ(receive.take_acks(), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace qv::openvpn_core
