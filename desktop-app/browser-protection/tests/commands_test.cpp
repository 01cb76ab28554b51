// The window's asynchronous commands: native work on the blocking pool, the waits of a starting
// proxy on a virtual clock.

#include "qv/browser_protection/commands.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "fake_native.hpp"
#include "virtual_clock.hpp"

namespace qv::browser_protection {
namespace {

using namespace std::chrono_literals;
using testing::FakeNative;

// Runs each command with the test's thread polling io and the native calls going to a pool of one
// thread. Members are destroyed in reverse order, so the pool joins its thread before the
// protection and the fake it calls are gone.
class SafariCommandsTest : public ::testing::Test {
 protected:
  // Runs `command` to its end, moving the clock to each wait's end once nothing else is ready.
  Answer run(asio::awaitable<Answer> command) {
    std::optional<Answer> answer;
    // The handler runs inside io.poll() on this thread, so `answer` needs no lock. An exception
    // from the command is thrown again there and leaves through poll(), which fails the test.
    asio::co_spawn(io, std::move(command), [&answer](std::exception_ptr error, Answer done) {
      if (error) std::rethrow_exception(error);
      answer = std::move(done);
    });
    // This limit is real time, unlike the waits under test, and ends the loop for a command that
    // never completes.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!answer && std::chrono::steady_clock::now() < limit) {
      io.poll();
      if (answer) break;
      // Advancing by exactly the time left makes the measured durations the plain sum of the
      // command's waits.
      if (auto next = clock.next_deadline()) {
        clock.advance(*next - clock.now(), io);
      } else {
        // With no wait pending the command is busy on the pool, so this thread gives it a moment
        // of real time.
        std::this_thread::sleep_for(1ms);
      }
    }
    if (!answer) ADD_FAILURE() << "the command did not answer";
    // The error value lets a caller's has_value() check fail instead of reading an empty optional.
    return answer.value_or(unexpected(base::BlockingError::cancelled));
  }

  // An empty record counts as a failure, so a command that made no native call cannot pass.
  bool all_on_the_pool() const {
    for (auto id : fake.threads()) {
      if (id == std::this_thread::get_id()) return false;
    }
    return !fake.threads().empty();
  }

  FakeNative fake;
  std::shared_ptr<BrowserProtection> protection =
      std::make_shared<BrowserProtection>(fake.native());
  asio::io_context io;
  // Without the guard, io would stop once it had no handlers of its own, and later polls would run
  // nothing.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::thread_pool pool{1};
  base::VirtualClock clock;
};

TEST_F(SafariCommandsTest, EnableWhoseProxyStaysStartingAnswersAfterSixReadingsAndFiveWaits) {
  // The single code 2 repeats, so the proxy never leaves starting: six readings with five waits of
  // 2 s between them make 10 s.
  fake.set({.statuses = {2}, .extension = 2});
  const auto start = clock.now();
  auto answer = run(safari_enable(protection, pool, clock));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->proxy, "starting");
  EXPECT_EQ(fake.calls("enable"), 1);
  EXPECT_EQ(fake.calls("status"), 6);
  EXPECT_EQ(clock.now() - start, 10s);
  EXPECT_TRUE(all_on_the_pool());
}

TEST_F(SafariCommandsTest, EnableStopsWaitingOnceTheProxyLeavesStarting) {
  // Readings 2, 2 and 3 leave two waits of 2 s, so 4 s pass on the clock.
  fake.set({.statuses = {2, 2, 3}, .extension = 2});
  const auto start = clock.now();
  auto answer = run(safari_enable(protection, pool, clock));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->proxy, "running");
  EXPECT_EQ(fake.calls("status"), 3);
  EXPECT_EQ(clock.now() - start, 4s);
}

TEST_F(SafariCommandsTest, AFailedEnableStillAnswersAStatusWithItsProblem) {
  fake.set({.statuses = {0}});
  fake.set_enable({-1, "the system did not answer"});
  const auto start = clock.now();
  auto answer = run(safari_enable(protection, pool, clock));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(to_json(*answer).dump(),
            R"({"supported":true,"proxy":"off","awaitingApproval":false,"lastAttemptFailed":true,)"
            R"("systemExtension":"none","configured":false,"safariExtension":false,)"
            R"("missingFromApp":false,"problem":"the system did not answer"})");
  // A proxy that reads off is not starting, so the command answers without a wait.
  EXPECT_EQ(clock.now(), start);
}

TEST_F(SafariCommandsTest, StateAndDisableReadOnThePool) {
  // The first reading, 1, with extension state 2 causes a start; the second, 3, is what the
  // command answers.
  fake.set({.statuses = {1, 3}, .extension = 2});
  auto state = run(safari_state(protection, pool));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->proxy, "running");
  EXPECT_EQ(fake.calls("start_if_ready"), 1);

  // New readings leave the recorded calls in place, so the last check covers the threads of both
  // commands.
  fake.set({.statuses = {0}});
  auto disabled = run(safari_disable(protection, pool));
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->proxy, "off");
  EXPECT_EQ(fake.calls("disable"), 1);
  EXPECT_TRUE(all_on_the_pool());
}

}  // namespace
}  // namespace qv::browser_protection
