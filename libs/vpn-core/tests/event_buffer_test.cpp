/*
 * Checks the buffer that holds events for the app and the coroutine that fills it from a broadcast
 * channel. The buffer is first pushed and drained directly; the fixture then spawns the coroutine
 * on a context without a thread, so a test sends, calls run() to let the coroutine move, and
 * drains. Events carry their number as text, which makes lost or reordered ones visible.
 */
#include "qv/vpn_core/event_buffer.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::vpn_core {
namespace {

namespace log = qv::base::log;

ipc::Event numbered_event(int n) {
  return ipc::event::Updating{.version = std::to_string(n)};
}

std::vector<ipc::Event> numbered_range(int first, int last) {
  std::vector<ipc::Event> events;
  for (int n = first; n <= last; ++n) events.push_back(numbered_event(n));
  return events;
}

TEST(EventBufferTest, KeepsTheNewestEventsOldestFirstAndDrainsEmpty) {
  struct Case {
    int pushed;
    int first_kept;
  };
  // The buffer keeps 128 events: after 200 pushes the oldest left is 200 - 128 + 1 = 73. With no
  // pushes the expected range 1 to 0 is empty.
  for (const Case& c : {Case{0, 1}, Case{3, 1}, Case{128, 1}, Case{129, 2}, Case{200, 73}}) {
    SCOPED_TRACE(c.pushed);
    EventBuffer buffer;
    for (int n = 1; n <= c.pushed; ++n) buffer.push(numbered_event(n));
    EXPECT_EQ(drain(buffer), numbered_range(c.first_kept, c.pushed));
    EXPECT_TRUE(drain(buffer).empty());
  }
}

class KeepEventsTest : public ::testing::Test {
 protected:
  KeepEventsTest() {
    asio::co_spawn(context_, keep_events(sender_->subscribe(), buffer_),
                   [this](std::exception_ptr) { ended_ = true; });
    // Lets the coroutine reach its first wait before a test sends.
    run();
  }

  void run() {
    // A context that has run out of work stays stopped, and poll() would then do nothing.
    context_.restart();
    context_.poll();
  }

  asio::io_context context_;
  // Optional, so that a test can destroy the sender and thereby close the channel.
  std::optional<base::BroadcastSender<ipc::Event>> sender_ = base::make_broadcast<ipc::Event>(64);
  std::shared_ptr<EventBuffer> buffer_ = std::make_shared<EventBuffer>();
  bool ended_ = false;
  log::Capture logs_;
};

TEST_F(KeepEventsTest, AppendsPublishedEventsInOrder) {
  for (int n = 1; n <= 3; ++n) sender_->send(numbered_event(n));
  run();
  sender_->send(numbered_event(4));
  run();
  EXPECT_EQ(buffer_->drain(), numbered_range(1, 4));
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(KeepEventsTest, LogsALagAndGoesOnWithTheOldestEventStillKept) {
  // All 70 are sent before the coroutine runs, but the channel holds 64: 1 to 6 are lost and 7 to
  // 70 arrive.
  for (int n = 1; n <= 70; ++n) sender_->send(numbered_event(n));
  run();
  EXPECT_EQ(buffer_->drain(), numbered_range(7, 70));
  EXPECT_TRUE(
      logs_.contains(log::Level::warn, "qv_vpn_core::app_messages", "the app missed 6 events"));
  EXPECT_FALSE(ended_);
}

TEST_F(KeepEventsTest, EndsWhenTheChannelCloses) {
  sender_->send(numbered_event(1));
  sender_.reset();
  run();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(buffer_->drain(), numbered_range(1, 1));
}

}  // namespace
}  // namespace qv::vpn_core
