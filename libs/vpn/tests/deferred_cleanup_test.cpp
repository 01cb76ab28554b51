#include "qv/vpn/deferred_cleanup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;
using base::log::Level;

constexpr auto kPatience = 10s;  // only reached when a cleanup thread never runs

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What a cleanup saw, handed back from its thread.
struct Seen {
  int value;
  std::thread::id thread;
  std::string thread_name;
};

TEST(DeferredCleanup, DropRunsTheCleanupOnANamedThreadWithoutWaitingForIt) {
  std::promise<void> gate;
  std::promise<Seen> seen;
  {
    DeferredCleanup<int> guard(42, [gate = gate.get_future().share(), &seen](int value) {
      gate.wait_for(kPatience);
      seen.set_value({value, std::this_thread::get_id(), this_thread_name()});
    });
    EXPECT_EQ(*guard, 42);
  }
  // The drop returned while the cleanup is held at the gate.
  auto result = seen.get_future();
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const Seen cleanup = result.get();
  EXPECT_EQ(cleanup.value, 42);
  EXPECT_NE(cleanup.thread, std::this_thread::get_id());
  EXPECT_EQ(cleanup.thread_name, "protocol-cleanu");  // the name cut to Linux's 15 characters
}

TEST(DeferredCleanup, EachHeldValueIsCleanedOnceWhateverWayItLeaves) {
  struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> cleaned;
  };
  auto counter = std::make_shared<Counter>();
  const auto cleanup = [counter](int value) {
    std::lock_guard lock(counter->mutex);
    counter->cleaned.push_back(value);
    counter->changed.notify_all();
  };
  {
    DeferredCleanup<int> first(1, cleanup);
    DeferredCleanup<int> moved(std::move(first));  // `first` is empty now: its drop does nothing
    EXPECT_FALSE(first.has_value());
    DeferredCleanup<int> replaced(2, cleanup);
    replaced = DeferredCleanup<int>(3, cleanup);  // 2 is handed to its cleanup here
    DeferredCleanup<int> empty;
  }
  std::unique_lock lock(counter->mutex);
  ASSERT_TRUE(
      counter->changed.wait_for(lock, kPatience, [&] { return counter->cleaned.size() >= 3; }));
  std::sort(counter->cleaned.begin(), counter->cleaned.end());
  EXPECT_EQ(counter->cleaned, (std::vector<int>{1, 2, 3}));
}

TEST(DeferredCleanupDeathTest, ReachingIntoAnEmptyGuardEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier cleanup threads may still run
  DeferredCleanup<int> empty;
  EXPECT_DEATH((void)*empty, "cleanup value is owned");
}

// Makes every new thread ask for an impossible stack, so that no thread can start.
class NoThreadsCanStart {
 public:
  NoThreadsCanStart() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t impossible;
    pthread_attr_init(&impossible);
    pthread_attr_setstacksize(&impossible, SIZE_MAX / 4);
    pthread_setattr_default_np(&impossible);
    pthread_attr_destroy(&impossible);
  }
  ~NoThreadsCanStart() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(DeferredCleanup, WithoutAThreadTheValueIsRetainedUncleaned) {
  base::log::Capture capture;
  auto resource = std::make_shared<int>(7);
  bool cleaned = false;
  {
    NoThreadsCanStart no_threads;
    DeferredCleanup<std::shared_ptr<int>> guard(resource, [&cleaned](auto) { cleaned = true; });
  }
  EXPECT_TRUE(capture.contains(Level::error, "qv_vpn::protocol",
                               "could not start protocol cleanup thread; retaining resources"));
  EXPECT_FALSE(cleaned);
  EXPECT_EQ(resource.use_count(), 2);  // still held, never released
}

}  // namespace
}  // namespace qv::vpn
