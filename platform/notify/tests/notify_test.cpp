// Notifications between processes and users: a root observer on an io_context of this process,
// posts from this process and from forked children with ids of their own.

#include "qv/notify/notify.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qv::notify {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 47111;
constexpr gid_t kProductGroup = 47110;

// Counts the handler's runs and lets the test wait for them.
class Counter {
 public:
  Observer::Handler handler() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int at_least) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return count_ >= at_least; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/qv-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    group_ = folder;
    notify_ = group_ / "notify";
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(group_);
  }

  std::unique_ptr<Observer> observe(const std::string& name, Counter& counter) {
    auto observer = Observer::watch(notify_, name, io_.get_executor(), counter.handler());
    EXPECT_TRUE(observer) << observer.error();
    return observer ? std::move(*observer) : nullptr;
  }

  // Every handler already due has run once this returns.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      asio::post(io_, [&] { done.set_value(); });
      done.get_future().wait();
      std::this_thread::sleep_for(20ms);
    }
  }

  std::filesystem::path group_;
  std::filesystem::path notify_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(NotifyTest, AUserProcessPostRunsARootObserver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  // The group folder as root makes it: root:product, setgid, 2770.
  ASSERT_EQ(::chown(group_.c_str(), 0, kProductGroup), 0);
  ASSERT_EQ(::chmod(group_.c_str(), 02770), 0);
  Counter settings;
  auto observer = observe("com.hollin.quorvel.safari.settings", settings);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool switched = ::setgroups(0, nullptr) == 0 &&
                          ::setresgid(kProductGroup, kProductGroup, kProductGroup) == 0 &&
                          ::setresuid(kUser, kUser, kUser) == 0;
    ::_exit(switched && post(notify_, "com.hollin.quorvel.safari.settings") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(settings.wait_for(1));
  struct stat info {};
  ASSERT_EQ(::stat((notify_ / "com.hollin.quorvel.safari.settings").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660);
  EXPECT_EQ(info.st_uid, kUser);
  EXPECT_EQ(info.st_gid, kProductGroup);
  ASSERT_EQ(::stat(notify_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02770);
  // Root posts over the user's file, and the user may post over root's.
  ASSERT_TRUE(post(notify_, "com.hollin.quorvel.safari.settings"));
  EXPECT_TRUE(settings.wait_for(2));
}

TEST_F(NotifyTest, OnlyTheExactNameRunsAnObserver) {
  Counter settings;
  Counter runtime;
  auto settings_observer = observe("com.hollin.quorvel.safari.settings", settings);
  auto runtime_observer = observe("com.hollin.quorvel.safari.runtime", runtime);
  for (const char* other :
       {"com.hollin.quorvel.safari.runtime", "com.hollin.quorvel.safari.settingsx",
        "Com.hollin.quorvel.safari.settings", "com.hollin.quorvel.safari.setting"}) {
    ASSERT_TRUE(post(notify_, other)) << other;
  }
  EXPECT_TRUE(runtime.wait_for(1));
  settle();
  EXPECT_EQ(settings.count(), 0);
  EXPECT_EQ(runtime.count(), 1);
}

TEST_F(NotifyTest, AnOverflowingQueueCountsAsEveryName) {
  Counter settings;
  auto observer = observe("com.hollin.quorvel.safari.settings", settings);
  // The observer's thread is held while more renames than the kernel queues happen.
  std::promise<void> release;
  asio::post(io_, [&] { release.get_future().wait(); });
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 100000) GTEST_SKIP() << "the event queue is too long to overflow quickly";
  // Posts of one name coalesce while unread; posts of many names fill the queue.
  for (int i = 0; i <= limit; ++i) ASSERT_TRUE(post(notify_, fmt::format("other.{}", i)));
  release.set_value();
  EXPECT_TRUE(settings.wait_for(1));
}

TEST_F(NotifyTest, CancelStopsOneObserverAndASecondCancelDoesNothing) {
  Counter first;
  Counter second;
  auto cancelled = observe("com.hollin.quorvel.safari.settings", first);
  auto kept = observe("com.hollin.quorvel.safari.settings", second);
  cancelled->cancel();
  cancelled->cancel();
  ASSERT_TRUE(post(notify_, "com.hollin.quorvel.safari.settings"));
  EXPECT_TRUE(second.wait_for(1));
  settle();
  EXPECT_EQ(first.count(), 0);
  cancelled.reset();  // releasing a cancelled observer is harmless
  ASSERT_TRUE(post(notify_, "com.hollin.quorvel.safari.settings"));
  EXPECT_TRUE(second.wait_for(2));
}

TEST_F(NotifyTest, PostsNeverFollowSymbolicLinks) {
  const auto elsewhere = group_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::ofstream(elsewhere / "target") << "kept";
  // A link in place of the folder: the post fails and writes nothing there.
  std::filesystem::create_directory_symlink(elsewhere, notify_);
  EXPECT_FALSE(post(notify_, "name"));
  EXPECT_FALSE(Observer::watch(notify_, "name", io_.get_executor(), [] {}));
  std::filesystem::remove(notify_);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);
  // A link in place of the file: the post replaces the link, not what it points at.
  ASSERT_TRUE(prepare_folder(notify_));
  std::filesystem::create_symlink(elsewhere / "target", notify_ / "name");
  ASSERT_TRUE(post(notify_, "name"));
  EXPECT_FALSE(std::filesystem::is_symlink(notify_ / "name"));
  std::ifstream target(elsewhere / "target");
  std::string text;
  target >> text;
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(notify_), {}), 1);
}

TEST(NotificationName, OnlyPlainFileNamesCount) {
  for (const char* name : {"com.hollin.quorvel.safari.settings", "a"})
    EXPECT_TRUE(valid_name(name));
  for (const char* name : {"", ".hidden", "a/b", "..", "../x"})
    EXPECT_FALSE(valid_name(name)) << name;
}

}  // namespace
}  // namespace qv::notify
