/*
 * Checks bounded and unbounded queues: immediate calls, waits run as coroutines on an io_context,
 * cancellation and use from several threads. Senders can be copied, and the receiver sees the
 * close only when the last copy is gone and the queued values are taken. Dropping the receiver
 * instead fails the senders, waiting ones included. Some tests queue one-shot senders, because
 * their receivers tell when the queued value was destroyed.
 */
#include "qv/base/queue.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/one_shot.hpp"
#include "spawn.hpp"

namespace qv::base {
namespace {

using testing::run_ready;
using testing::spawn;

TEST(Queue, TrySendReportsFullAndClosedWithTheirTexts) {
  auto [sender, receiver] = make_queue<int>(2);
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_EQ(sender.try_send(3), unexpected(TrySendError::full));
  EXPECT_EQ(describe(TrySendError::full), "no available capacity");

  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_TRUE(sender.try_send(3));

  { auto gone = std::move(receiver); }
  // The queue held 2 and 3 when the receiver went, so it was full as well; closed has to win over
  // full.
  EXPECT_EQ(sender.try_send(4), unexpected(TrySendError::closed));
  EXPECT_EQ(describe(TrySendError::closed), "channel closed");
}

TEST(Queue, RefusedValueIsDroppedAtOnce) {
  auto [sender, receiver] = make_queue<OneShotSender<int>>(1);
  auto [first, first_reply] = make_one_shot<int>();
  auto [second, second_reply] = make_one_shot<int>();
  ASSERT_TRUE(sender.try_send(std::move(first)));
  ASSERT_FALSE(sender.try_send(std::move(second)));
  // dropped shows that the refused value was destroyed and not kept, while the first one still
  // sits in the queue and so reads as empty.
  EXPECT_EQ(second_reply.try_receive(), unexpected(OneShotError::dropped));
  EXPECT_EQ(first_reply.try_receive(), unexpected(OneShotError::empty));
}

TEST(Queue, ReceiverSeesClosedOnlyAfterTheLastSenderAndTheLastValue) {
  auto [sender, receiver] = make_queue<int>(4);
  auto copy = sender;
  ASSERT_TRUE(sender.try_send(7));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_receive(), 7);
  EXPECT_EQ(receiver.try_receive(), unexpected(TryReceiveError::empty));  // a copy lives on
  { auto gone = std::move(copy); }
  EXPECT_EQ(receiver.try_receive(), unexpected(TryReceiveError::closed));
}

TEST(Queue, ReceiveWaitsForAValueOrTheClose) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<std::string>(4);
  auto first = spawn(context, receiver.receive());
  run_ready(context);
  EXPECT_FALSE(*first);
  ASSERT_TRUE(sender.try_send("job"));
  run_ready(context);
  EXPECT_EQ(*first, "job");

  auto second = spawn(context, receiver.receive());
  // Parks the second receive before the sender goes, so the close has to wake it.
  run_ready(context);
  { auto gone = std::move(sender); }
  run_ready(context);
  EXPECT_EQ(*second, unexpected(ReceiveError::closed));
}

TEST(Queue, SendWaitsForRoomAndWaitersGoInTheOrderTheyCame) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_TRUE(sender.try_send(0));
  std::vector<testing::Outcome<Result<void, SendError>>> sends;
  for (int i = 1; i <= 3; ++i) {
    sends.push_back(spawn(context, sender.send(i)));
    // Running the context after each spawn parks the sends one at a time, which fixes their order
    // as 1, 2, 3.
    run_ready(context);
  }
  for (const auto& send : sends) EXPECT_FALSE(*send);
  EXPECT_EQ(sender.try_send(99), unexpected(TrySendError::full));  // no jumping the line

  // Each value taken frees the single place for the longest waiting send, and run_ready lets that
  // send finish. The 0 queued at the start comes out first, then 1, 2 and 3.
  for (int expected = 0; expected <= 3; ++expected) {
    EXPECT_EQ(receiver.try_receive(), expected);
    run_ready(context);
  }
  for (const auto& send : sends) EXPECT_EQ(*send, (Result<void, SendError>()));
}

TEST(Queue, DroppedReceiverFailsWaitingSendersAndDropsEverything) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<OneShotSender<int>>(1);
  auto [queued, queued_reply] = make_one_shot<int>();
  auto [waiting, waiting_reply] = make_one_shot<int>();
  ASSERT_TRUE(sender.try_send(std::move(queued)));
  // One value is in the queue and the other inside a waiting send, so dropping the receiver has to
  // destroy values in both places.
  auto send = spawn(context, sender.send(std::move(waiting)));
  run_ready(context);

  { auto gone = std::move(receiver); }
  run_ready(context);
  EXPECT_EQ(*send, unexpected(SendError::closed));
  EXPECT_EQ(queued_reply.try_receive(), unexpected(OneShotError::dropped));
  EXPECT_EQ(waiting_reply.try_receive(), unexpected(OneShotError::dropped));
}

TEST(Queue, CancelledWaitsTakeAndLeaveNothing) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_TRUE(sender.try_send(1));

  asio::cancellation_signal send_signal;
  auto send = spawn(context, sender.send(2), send_signal);
  run_ready(context);
  send_signal.emit(asio::cancellation_type::terminal);
  run_ready(context);
  EXPECT_EQ(*send, unexpected(SendError::cancelled));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(receiver.try_receive(), unexpected(TryReceiveError::empty));  // 2 was withdrawn

  asio::cancellation_signal receive_signal;
  auto received = spawn(context, receiver.receive(), receive_signal);
  run_ready(context);
  receive_signal.emit(asio::cancellation_type::terminal);
  run_ready(context);
  EXPECT_EQ(*received, unexpected(ReceiveError::cancelled));
  // The cancelled receive must leave no waiter behind that would swallow this value.
  ASSERT_TRUE(sender.try_send(3));
  EXPECT_EQ(receiver.try_receive(), 3);
}

// Collects values in order of arrival until receive() fails, which here means the queue was
// closed. The receiver is held by reference and must outlive the coroutine.
asio::awaitable<std::vector<int>> drain(QueueReceiver<int>& receiver) {
  std::vector<int> values;
  for (;;) {
    auto value = co_await receiver.receive();
    if (!value) co_return values;
    values.push_back(*value);
  }
}

// Owns its copy of the sender, so the queue stays open until the last producer is done. A value
// carries producer and index, for example 2000005 for index 5 of producer 2, so count must not
// exceed 1'000'000. Stops at the first send that fails and returns its error.
asio::awaitable<Result<void, SendError>> send_all(QueueSender<int> sender, int producer,
                                                  int count) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await sender.send(producer * 1'000'000 + i);
    if (!sent) co_return sent;
  }
  co_return Result<void, SendError>();
}

TEST(Queue, ManyProducersOnOtherThreadsLoseNothing) {
  constexpr int producers = 4;
  constexpr int per_producer = 1'000;
  asio::io_context context;
  // Eight places for 4000 values make it likely that producers have to wait for room.
  auto [sender, receiver] = make_queue<int>(8);
  auto received = spawn(context, drain(receiver));
  {
    asio::thread_pool pool(producers);
    for (int p = 0; p < producers; ++p) {
      asio::co_spawn(pool, send_all(sender, p, per_producer), asio::detached);
    }
    { auto gone = std::move(sender); }
    // The test's own sender is gone by now, so the queue closes when the producers' copies go.
    // Without that drop, drain would wait for ever and the join of this thread would hang.
    std::thread consumer([&context] { context.run(); });
    pool.join();
    consumer.join();
  }
  ASSERT_TRUE(*received);
  const auto& values = **received;
  ASSERT_EQ(values.size(), std::size_t{producers * per_producer});
  std::vector<int> next(producers, 0);
  for (const int value : values) {  // each producer's values in its own order
    const int producer = value / 1'000'000;
    // Producers may interleave, but the indexes of each must run 0, 1, 2 without a gap. Together
    // with the total of 4000 this rules out lost and doubled values.
    EXPECT_EQ(value % 1'000'000, next[producer]++);
  }
}

TEST(Queue, ParkedReceiverIsDestroyedWithItsContext) {
  auto [sender, receiver] = make_queue<int>(1);
  auto [alive, alive_signal] = make_one_shot<void>();
  {
    asio::io_context context;
    // The lambda captures nothing and takes all it needs as parameters, which live in the
    // coroutine's frame. Captures would die with the temporary lambda while the coroutine is still
    // parked.
    asio::co_spawn(
        context,
        [](QueueReceiver<int>& receiver, OneShotSender<void> alive) -> asio::awaitable<void> {
          (void)alive;
          (void)co_await receiver.receive();
        }(receiver, std::move(alive)),
        asio::detached);
    run_ready(context);
    // empty shows that the parked frame still holds its one-shot sender.
    EXPECT_EQ(alive_signal.try_receive(), unexpected(OneShotError::empty));
  }
  // The coroutine's frame, and the sender it held, went with the context.
  EXPECT_EQ(alive_signal.try_receive(), unexpected(OneShotError::dropped));
}

TEST(Queue, UnboundedQueueNeitherRefusesNorWaitsUntilClosed) {
  asio::io_context context;
  auto [sender, receiver] = make_unbounded_queue<int>();
  constexpr int kValues = 10'000;
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(sender.try_send(i)) << i;
  // With nobody receiving, a send still completes at once.
  auto sent = spawn(context, sender.send(kValues));
  run_ready(context);
  ASSERT_TRUE(*sent);
  EXPECT_TRUE(**sent);

  // The bound is inclusive: 0 to 9999 came from the loop and 10000 from the awaited send.
  for (int i = 0; i <= kValues; ++i) ASSERT_EQ(receiver.try_receive(), i);
  EXPECT_EQ(receiver.try_receive(), unexpected(TryReceiveError::empty));
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send(0), unexpected(TrySendError::closed));
}

}  // namespace
}  // namespace qv::base
