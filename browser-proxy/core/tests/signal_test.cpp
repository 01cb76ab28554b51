// The two state notifications over the group folder's notify folder.

#include "qv/browser_core/signal.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "store_fixture.hpp"

namespace qv::browser_core::testing {
namespace {

using namespace std::chrono_literals;

TEST(SignalName, OnlyTheExactNamesAreSignals) {
  struct Case {
    std::string text;
    std::optional<Signal> signal;
  };
  const std::vector<Case> cases = {
      {"com.hollin.quorvel.safari.settings", Signal::settings},
      {"com.hollin.quorvel.safari.runtime", Signal::runtime},
      {"com.hollin.quorvel.safari.settings ", std::nullopt},
      {"COM.HOLLIN.QUORVEL.SAFARI.SETTINGS", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_from_name(c.text), c.signal) << c.text;
  for (const auto signal : {Signal::settings, Signal::runtime}) {
    // Goes the other way round too, so that the name a post uses is one that the lookup accepts.
    EXPECT_EQ(signal_from_name(name(signal)), signal);
  }
}

// One background thread runs io_ for the length of a test, and the observers' handlers run there.
// The thread is the last member because it uses io_ as soon as it is built, and the work guard
// keeps run() from returning while no handler is queued.
class SignalObserverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The guard has to go first: as long as it is held, run() does not return and the join would
    // wait forever.
    work_.reset();
    thread_.join();
  }

  // Every handler already due has run once this returns.
  void settle() {
    // Waiting for the promise lets the handlers queued before it run first. The pause gives a file
    // notification still on its way time to be queued, and the next round then waits for it.
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      asio::post(io_, [&] { done.set_value(); });
      done.get_future().wait();
      std::this_thread::sleep_for(20ms);
    }
  }

  template <class Predicate>
  static bool eventually(Predicate predicate) {
    // Up to 3000 waits of 10 ms, about 30 seconds, but it returns as soon as the condition holds.
    // The long limit is therefore paid only by a failing test.
    for (int i = 0; i < 3000 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
    return predicate();
  }

  TempFolder group_;
  std::filesystem::path notify_ = group_.path() / "notify";
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
};

TEST_F(SignalObserverTest, ARuntimePostWakesNoSettingsObserver) {
  // The counters are atomic because the handlers raise them on the io thread while the test reads
  // them. They are declared before the observers, so they outlive them.
  std::atomic<int> settings = 0;
  std::atomic<int> runtime = 0;
  SignalObserver settings_observer(Signal::settings, notify_, io_.get_executor(),
                                   [&] { ++settings; });
  SignalObserver runtime_observer(Signal::runtime, notify_, io_.get_executor(), [&] { ++runtime; });
  ASSERT_TRUE(settings_observer.registered());
  post(Signal::runtime, notify_);
  EXPECT_TRUE(eventually([&] { return runtime == 1; }));
  // A count that must stay at zero proves nothing until late handlers have had their chance to
  // run.
  settle();
  EXPECT_EQ(settings, 0);
  post(Signal::settings, notify_);
  EXPECT_TRUE(eventually([&] { return settings == 1; }));
  settle();
  EXPECT_EQ(runtime, 1);
}

TEST_F(SignalObserverTest, ASecondCancelDoesNothing) {
  std::atomic<int> cancelled_runs = 0;
  std::atomic<int> kept_runs = 0;
  SignalObserver cancelled(Signal::settings, notify_, io_.get_executor(),
                           [&] { ++cancelled_runs; });
  // The second observer is the witness: once it has run, the post is known to have been delivered,
  // so a zero for the cancelled one means something.
  SignalObserver kept(Signal::settings, notify_, io_.get_executor(), [&] { ++kept_runs; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.registered());
  cancelled.cancel();
  EXPECT_TRUE(kept.registered());
  post(Signal::settings, notify_);
  EXPECT_TRUE(eventually([&] { return kept_runs == 1; }));
  settle();
  EXPECT_EQ(cancelled_runs, 0);
}

TEST_F(SignalObserverTest, ARefusedRegistrationNeverRuns) {
  // A file where the notify folder should be: nothing can be watched there, and posts fail
  // quietly.
  put(notify_, "");
  std::atomic<int> runs = 0;
  SignalObserver observer(Signal::settings, notify_, io_.get_executor(), [&] { ++runs; });
  EXPECT_FALSE(observer.registered());
  post(Signal::settings, notify_);
  // Cancelling an observer that was never registered must be as harmless as cancelling one twice.
  observer.cancel();
  settle();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace qv::browser_core::testing
