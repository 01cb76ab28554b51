/*
 * Exercises a one-shot channel, which carries at most one value, from both ends. To drop an end, a
 * test moves it into a local that dies at once and then asks the other end what it sees. Waiting
 * is tested by spawning receive() on an io_context, and weak pointers show that an undelivered
 * value is destroyed.
 */
#include "qv/base/one_shot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "spawn.hpp"

namespace qv::base {
namespace {

using testing::run_ready;
using testing::spawn;

TEST(OneShot, ValueArrivesOnce) {
  auto [sender, receiver] = make_one_shot<std::string>();
  EXPECT_EQ(receiver.try_receive(), unexpected(OneShotError::empty));
  EXPECT_TRUE(sender.send("answer"));
  EXPECT_EQ(receiver.try_receive(), "answer");
  // Once the value is taken no other can come, so the answer is dropped and no longer empty.
  EXPECT_EQ(receiver.try_receive(), unexpected(OneShotError::dropped));
}

TEST(OneShot, ReceiverLearnsOfASenderDroppedWithoutSending) {
  asio::io_context context;
  auto [sender, receiver] = make_one_shot<int>();
  auto received = spawn(context, receiver.receive());
  // Parks receive() first, so the drop below has to wake a waiting coroutine.
  run_ready(context);
  EXPECT_FALSE(*received);
  { auto gone = std::move(sender); }
  run_ready(context);
  EXPECT_EQ(*received, unexpected(OneShotError::dropped));
}

TEST(OneShot, SenderLearnsOfAGoneReceiverAndTheValueIsDropped) {
  auto [sender, receiver] = make_one_shot<std::shared_ptr<int>>();
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  auto value = std::make_shared<int>(5);
  const std::weak_ptr<int> watch = value;
  EXPECT_FALSE(sender.send(std::move(value)));
  EXPECT_TRUE(watch.expired());
}

TEST(OneShot, ValueTakenButNeverReadIsDroppedWithTheReceiver) {
  auto [sender, receiver] = make_one_shot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(5);
  const std::weak_ptr<int> watch = value;
  EXPECT_TRUE(sender.send(std::move(value)));
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(watch.expired());
}

TEST(OneShot, SignalWithoutValueFromAnotherThread) {
  asio::io_context context;
  auto [sender, receiver] = make_one_shot<void>();
  auto received = spawn(context, receiver.receive());
  std::thread signaller([sender = std::move(sender)]() mutable { sender.send(); });
  context.run();
  signaller.join();
  // One star tells whether the coroutine has finished, two give the result it returned.
  ASSERT_TRUE(*received);
  EXPECT_TRUE(**received);
}

}  // namespace
}  // namespace qv::base
