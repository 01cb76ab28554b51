// The machine's sleep as logind announces it: the PrepareForSleep signal of
// org.freedesktop.login1.Manager on the system bus, true before sleeping and false after
// waking. A "delay" inhibitor lock, taken at the start and again after every wake, makes
// logind wait (up to its InhibitDelayMaxSec) until the lock is released by `done`.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "qv/base/log.hpp"
#include "qv/netext/service_host.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kLog = "qv_netext::service";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// A held inhibitor lock; released by `release` or when the last holder lets go.
class InhibitorLock {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() { release(); }
  void release() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

class LogindSleepWatcher final : public SleepWatcher {
 public:
  LogindSleepWatcher(sd_bus* bus, int stop_fd, SleepHandlers handlers)
      : bus_(bus), stop_fd_(stop_fd), handlers_(std::move(handlers)) {}

  ~LogindSleepWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::sd_bus_slot_unref(slot_);
    ::sd_bus_flush_close_unref(bus_);
    ::close(stop_fd_);
  }

  // Subscribes and takes the first lock; false when logind does not answer.
  bool begin() {
    const int matched = ::sd_bus_match_signal(bus_, &slot_, kLogin, kLoginPath, kManager,
                                              "PrepareForSleep", &on_signal, this);
    if (matched < 0) {
      base::log::info(kLog, "sleep is not followed: {}", ::strerror(-matched));
      return false;
    }
    inhibitor_ = take_inhibitor();
    if (!inhibitor_) return false;
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-sleep-watch");
    return true;
  }

 private:
  std::shared_ptr<InhibitorLock> take_inhibitor() {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const int called =
        ::sd_bus_call_method(bus_, kLogin, kLoginPath, kManager, "Inhibit", &error, &reply, "ssss",
                             "sleep", "Quorvel VPN", "the VPN tunnel prepares for sleep", "delay");
    std::shared_ptr<InhibitorLock> lock;
    int fd = -1;
    if (called < 0) {
      base::log::info(kLog, "sleep is not followed: {}",
                      error.message ? error.message : ::strerror(-called));
    } else if (::sd_bus_message_read(reply, "h", &fd) >= 0) {
      // The descriptor belongs to the message; keep a copy of our own.
      lock = std::make_shared<InhibitorLock>(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    ::sd_bus_error_free(&error);
    ::sd_bus_message_unref(reply);
    return lock;
  }

  static int on_signal(sd_bus_message* message, void* self, sd_bus_error*) {
    int sleeping = 0;
    if (::sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    static_cast<LogindSleepWatcher*>(self)->prepare_for_sleep(sleeping != 0);
    return 0;
  }

  void prepare_for_sleep(bool sleeping) {
    if (sleeping) {
      base::log::info(kLog, "the machine is going to sleep");
      handlers_.will_sleep([lock = std::move(inhibitor_)] {
        if (lock) lock->release();
      });
    } else {
      base::log::info(kLog, "the machine woke up");
      handlers_.did_wake();
      relock_ = true;
    }
  }

  void run() {
    for (;;) {
      int processed = 0;
      while ((processed = ::sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (processed < 0) {
        base::log::error(kLog, "the system bus failed: {}", ::strerror(-processed));
        return;
      }
      if (std::exchange(relock_, false)) inhibitor_ = take_inhibitor();
      pollfd fds[2] = {{::sd_bus_get_fd(bus_), static_cast<short>(::sd_bus_get_events(bus_)), 0},
                       {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, poll_timeout_ms()) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  // sd-bus gives its next deadline as an absolute CLOCK_MONOTONIC time.
  int poll_timeout_ms() const {
    std::uint64_t deadline_us = 0;
    if (::sd_bus_get_timeout(bus_, &deadline_us) < 0 || deadline_us == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                        static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline_us <= now_us) return 0;
    return static_cast<int>(std::min<std::uint64_t>((deadline_us - now_us + 999) / 1000, 60'000));
  }

  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  int stop_fd_;
  SleepHandlers handlers_;
  std::shared_ptr<InhibitorLock> inhibitor_;
  bool relock_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SleepWatcher> watch_logind_sleep(SleepHandlers handlers) {
  sd_bus* bus = nullptr;
  const int opened = ::sd_bus_open_system(&bus);
  if (opened < 0) {
    base::log::info(kLog, "sleep is not followed: no system bus: {}", ::strerror(-opened));
    return nullptr;
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    ::sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  auto watcher = std::make_unique<LogindSleepWatcher>(bus, stop_fd, std::move(handlers));
  if (!watcher->begin()) return nullptr;
  return watcher;
}

}  // namespace qv::netext
