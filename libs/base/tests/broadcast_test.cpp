/*
 * Tests a broadcast channel in which each receiver reads at its own pace from a buffer of fixed
 * capacity. The tests send numbered values, so the values read show at once what was kept, lost or
 * never visible. They also cover the error a receiver gets when it is empty, has fallen behind or
 * has lost its last sender.
 */
#include "qv/base/broadcast.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "spawn.hpp"

namespace qv::base {
namespace {

using testing::run_ready;
using testing::spawn;
using Kind = BroadcastError::Kind;

// Stops at the first error of whatever kind, so a pending lag has to be taken first or the result
// is empty.
std::vector<int> take_all(BroadcastReceiver<int>& receiver) {
  std::vector<int> values;
  while (auto value = receiver.try_receive()) values.push_back(*value);
  return values;
}

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
  auto sender = make_broadcast<int>(8);
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  // The return value of send is the number of receivers subscribed at that moment.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sender.send(i), 2u);
  EXPECT_EQ(take_all(first), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(take_all(second), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(first.try_receive(), unexpected(BroadcastError{Kind::empty}));
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostAndGoesOnWithTheOldestKept) {
  auto sender = make_broadcast<int>(4);
  auto slow = sender.subscribe();
  auto fast = sender.subscribe();
  for (int i = 0; i < 3; ++i) sender.send(i);
  EXPECT_EQ(take_all(fast), (std::vector<int>{0, 1, 2}));
  // Ten values have now been sent and the buffer holds the last four, 6 to 9. The slow receiver
  // read nothing and lost 0 to 5, six values; the fast one had read 0 to 2 and lost only 3 to 5,
  // three values.
  for (int i = 3; i < 10; ++i) sender.send(i);

  EXPECT_EQ(slow.try_receive(), unexpected(BroadcastError{Kind::lagged, 6}));
  EXPECT_EQ(take_all(slow), (std::vector<int>{6, 7, 8, 9}));
  // Each receiver counts its own loss.
  EXPECT_EQ(fast.try_receive(), unexpected(BroadcastError{Kind::lagged, 3}));
  EXPECT_EQ(take_all(fast), (std::vector<int>{6, 7, 8, 9}));
}

// The boundary of the lag rule: four unread values fill the buffer, and a fifth would push out the
// first.
TEST(Broadcast, BehindByExactlyTheCapacityLosesNothing) {
  auto sender = make_broadcast<int>(4);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 4; ++i) sender.send(i);
  EXPECT_EQ(take_all(receiver), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Broadcast, ValuesBeforeSubscribingAreNotSeen) {
  auto sender = make_broadcast<int>(4);
  EXPECT_EQ(sender.send(1), 0u);  // nobody listens: dropped
  auto early = sender.subscribe();
  sender.send(2);
  auto late = sender.subscribe();
  sender.send(3);
  EXPECT_EQ(take_all(early), (std::vector<int>{2, 3}));
  EXPECT_EQ(take_all(late), (std::vector<int>{3}));
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
  asio::io_context context;
  auto sender = make_broadcast<int>(4);
  auto receiver = sender.subscribe();
  auto received = spawn(context, receiver.receive());
  run_ready(context);
  // The receive is parked on an empty channel, so the next send has to wake it.
  EXPECT_FALSE(*received);
  sender.send(1);
  sender.send(2);
  run_ready(context);
  EXPECT_EQ(*received, 1);

  { auto gone = std::move(sender); }
  // A value buffered before the last sender went is still delivered; closed is reported only after
  // it.
  EXPECT_EQ(receiver.try_receive(), 2);
  auto closed = spawn(context, receiver.receive());
  run_ready(context);
  EXPECT_EQ(*closed, unexpected(BroadcastError{Kind::closed}));
}

}  // namespace
}  // namespace qv::base
