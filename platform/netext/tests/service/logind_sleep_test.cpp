// The logind sleep watcher against a private bus daemon with a fake logind on it: the delay
// lock is taken at the start and after every wake, PrepareForSleep reaches the handlers, and
// `done` releases the lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "qv/netext/service_host.hpp"
#include "service_fixture.hpp"

extern char** environ;

namespace qv::netext::testing {
namespace {

// A dbus-daemon of this test, listening on a socket in `folder`.
class BusDaemon {
 public:
  explicit BusDaemon(const std::filesystem::path& folder) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    address_ = "unix:path=" + (folder / "bus").string();
    const std::string address_option = "--address=" + address_;
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),
                               const_cast<char*>("--session"),
                               const_cast<char*>("--nofork"),
                               const_cast<char*>("--print-address=1"),
                               const_cast<char*>(address_option.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
  }
  ~BusDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// org.freedesktop.login1 on the test's bus: Inhibit hands out the write end of a pipe whose
// read end it keeps, so the test sees when every copy of the lock is closed. Used from the
// test's thread only.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    ::sd_bus_new(&bus_);
    ::sd_bus_set_address(bus_, address.c_str());
    ::sd_bus_set_bus_client(bus_, 1);
    ok_ = ::sd_bus_start(bus_) >= 0 &&
          ::sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", kVtable, this) >= 0 &&
          ::sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
  }
  ~FakeLogind() {
    for (int fd : locks_) ::close(fd);
    ::sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  void prepare_for_sleep(bool sleeping) {
    ::sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", sleeping ? 1 : 0);
    ::sd_bus_flush(bus_);
  }

  // Serves the bus until `done` holds (at most 10 seconds).
  bool serve_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (::sd_bus_process(bus_, nullptr) > 0) continue;
      ::sd_bus_wait(bus_, 20'000);
    }
    return true;
  }

  const std::vector<int>& locks() const { return locks_; }

  // True once every copy of the lock's descriptor is closed; waits up to `wait_ms` for it
  // (the bus daemon lets go of its copy just after passing it on).
  static bool released(int lock, int wait_ms) {
    pollfd fd{lock, POLLIN, 0};
    return ::poll(&fd, 1, wait_ms) == 1 && (fd.revents & POLLHUP) != 0;
  }

 private:
  static int inhibit(sd_bus_message* message, void* self, sd_bus_error*) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (::sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    if (std::string(what) != "sleep" || std::string(mode) != "delay") return -EINVAL;
    int lock[2];
    if (::pipe2(lock, O_CLOEXEC) != 0) return -errno;
    static_cast<FakeLogind*>(self)->locks_.push_back(lock[0]);
    const int replied = ::sd_bus_reply_method_return(message, "h", lock[1]);
    ::close(lock[1]);
    return replied;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::vector<int> locks_;
};

TEST(LogindSleepWatcher, FollowsPrepareForSleepWithADelayLock) {
  TempFolder folder;
  BusDaemon daemon(folder.path());
  if (!daemon.running()) GTEST_SKIP() << "dbus-daemon is not there";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
  FakeLogind logind(daemon.address());
  ASSERT_TRUE(logind.ok());

  std::mutex mutex;
  std::vector<std::function<void()>> sleeps;
  int wakes = 0;
  auto locked = [&] {
    std::lock_guard lock(mutex);
    return std::pair(sleeps.size(), wakes);
  };
  SleepHandlers handlers{
      .will_sleep =
          [&](std::function<void()> done) {
            std::lock_guard lock(mutex);
            sleeps.push_back(std::move(done));
          },
      .did_wake =
          [&] {
            std::lock_guard lock(mutex);
            ++wakes;
          },
  };
  auto starting = std::async(std::launch::async, [&] { return watch_logind_sleep(handlers); });
  ASSERT_TRUE(logind.serve_until(
      [&] { return starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto watcher = starting.get();
  ASSERT_TRUE(watcher);
  ASSERT_EQ(logind.locks().size(), 1u);

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(logind.serve_until([&] { return locked().first == 1; }));
  EXPECT_FALSE(FakeLogind::released(logind.locks()[0], 0));
  sleeps[0]();
  EXPECT_TRUE(FakeLogind::released(logind.locks()[0], 10'000));

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(
      logind.serve_until([&] { return locked().second == 1 && logind.locks().size() == 2; }));
  EXPECT_FALSE(FakeLogind::released(logind.locks()[1], 0));
  watcher.reset();
  EXPECT_TRUE(FakeLogind::released(logind.locks()[1], 10'000));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace qv::netext::testing
