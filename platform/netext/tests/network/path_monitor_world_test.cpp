#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qv/netext/path_monitor.hpp"
#include "world_fixture.hpp"

namespace qv::netext {
namespace {

constexpr Path kWired{.satisfied = true, .uses_wired = true};
constexpr Path kNone{};

// The paths a monitor reports, in order.
class Reports {
 public:
  PathMonitor::Handler handler() {
    return [this](const Path& path) {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      changed_.notify_all();
    };
  }

  // The next report, waiting up to a few seconds for it.
  std::optional<Path> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !paths_.empty(); })) {
      return std::nullopt;
    }
    const Path path = paths_.front();
    paths_.pop_front();
    return path;
  }

  // Whether a report equal to the path comes within a few seconds; the ones before it, of
  // states the kernel passes through on the way, are dropped.
  bool reaches(const Path& wanted) {
    for (auto path = next(); path; path = next()) {
      if (*path == wanted) return true;
    }
    return false;
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Path> paths_;
};

class PathMonitorWorld : public testing::MachineWorld {
 protected:
  std::unique_ptr<PathMonitor> start(std::string ignored = "qvtun0",
                                     FirstInterface first = FirstInterface::not_followed) {
    auto monitor = PathMonitor::start(reports_.handler(), std::move(ignored), first);
    EXPECT_TRUE(monitor) << monitor.error();
    return monitor ? std::move(*monitor) : nullptr;
  }

  Reports reports_;
};

TEST_F(PathMonitorWorld, FollowsTheDefaultRouteAndItsInterface) {
  auto monitor = start();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(reports_.next(), kWired);

  // An address that changes nothing about the path is not reported; the next report is the
  // interface going down.
  ip({"addr", "add", "198.18.1.1/24", "dev", "to-internet"});
  ip({"link", "set", "to-internet", "down"});
  EXPECT_EQ(reports_.next(), kNone);

  ip({"link", "set", "to-internet", "up"});
  ip({"route", "add", "default", "via", "198.18.0.2"});
  EXPECT_EQ(reports_.next(), kWired);

  ip({"route", "del", "default"});
  EXPECT_EQ(reports_.next(), kNone);

  // After cancel has returned, no handler runs.
  monitor->cancel();
  monitor->cancel();  // a second cancel does nothing
  ip({"route", "add", "default", "via", "198.18.0.2"});
  EXPECT_EQ(reports_.pending(), 0u);
}

TEST_F(PathMonitorWorld, TheTunnelsOwnInterfaceIsNoPath) {
  auto tun = machine_->open_tun("qvtun0");
  ASSERT_TRUE(tun) << tun.error();
  ip({"link", "set", "qvtun0", "up"});
  ip({"route", "del", "default"});
  ip({"route", "add", "default", "dev", "qvtun0"});
  auto monitor = start();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(reports_.next(), kNone);

  // Carrier lost on the far end: the wired interface is up but not running.
  ip({"route", "add", "default", "via", "198.18.0.2", "metric", "100"});
  EXPECT_EQ(reports_.next(), kWired);
  auto far_down = internet_->check({"ip", "link", "set", "to-machine", "down"});
  ASSERT_TRUE(far_down) << far_down.error();
  EXPECT_EQ(reports_.next(), kNone);
}

// With nothing ignored, as a client that watches whether a VPN carries the traffic.
TEST_F(PathMonitorWorld, TheFirstInterfaceFollowsTheRouteToTheInternet) {
  const PathInterface veth{"to-internet", ARPHRD_ETHER};
  const PathInterface tunnel{"qvtun0", ARPHRD_NONE};
  const Path wired{.satisfied = true, .uses_wired = true, .first_interface = veth};
  auto monitor = start("", FirstInterface::followed);
  ASSERT_TRUE(monitor);
  auto path = reports_.next();
  EXPECT_EQ(path, wired);
  EXPECT_FALSE(path && vpn_active(*path));

  // As the tunnel routes: its table's default route first, then the rule that selects it.
  auto tun = machine_->open_tun("qvtun0");
  ASSERT_TRUE(tun) << tun.error();
  ip({"link", "set", "qvtun0", "up"});
  ip({"route", "add", "default", "dev", "qvtun0", "table", "5157"});
  ip({"rule", "add", "priority", "100", "lookup", "5157"});
  path = reports_.next();
  EXPECT_EQ(path, (Path{.satisfied = true, .uses_wired = true, .first_interface = tunnel}));
  EXPECT_TRUE(path && vpn_active(*path));

  ip({"rule", "del", "priority", "100"});
  path = reports_.next();
  EXPECT_EQ(path, wired);
  EXPECT_FALSE(path && vpn_active(*path));

  // The TUN as the main table's default route; closing it takes its routes away.
  ip({"route", "replace", "default", "dev", "qvtun0"});
  EXPECT_EQ(reports_.next(), (Path{.satisfied = true, .first_interface = tunnel}));
  tun->reset();
  EXPECT_TRUE(reports_.reaches(kNone));

  ip({"route", "add", "default", "via", "198.18.0.2"});
  EXPECT_EQ(reports_.next(), wired);
}

}  // namespace
}  // namespace qv::netext
