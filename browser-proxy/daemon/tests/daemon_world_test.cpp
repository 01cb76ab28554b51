// The browser-proxy daemon as root in a world's machine, called by its command-line client:
// as root, as a member of the product group, as another user and from a copy of the client.

#include "daemon_world.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace qv::browser_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kBound;
using testing::kProductGroup;

// Ids no account of the machine uses.
constexpr uid_t kMember = 47301;
constexpr uid_t kStranger = 47302;
constexpr gid_t kStrangerGroup = 47303;

class DaemonWorldTest : public testing::DaemonWorld<> {
 protected:
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = world::World::create();
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    auto machine = world_->add_namespace("machine");
    ASSERT_TRUE(machine) << machine.error();
    machine_ = *machine;
    dir_ = world_->directory();
    auto member = world::make_user(*world_, kMember, kProductGroup);
    ASSERT_TRUE(member) << member.error();
    member_ = *member;
    auto stranger = world::make_user(*world_, kStranger, kStrangerGroup);
    ASSERT_TRUE(stranger) << stranger.error();
    stranger_ = *stranger;
    daemon_options_ = {"--product-executable", QV_BROWSER_DAEMON_TEST_CALLER};
    start_daemon();
  }

  void TearDown() override {
    DaemonWorld<>::TearDown();
    world_.reset();
  }

  fs::path dir() const { return dir_; }

  // Root's status call and how long it took.
  std::pair<world::Output, std::chrono::steady_clock::duration> timed_status() {
    const auto start = std::chrono::steady_clock::now();
    auto status = ctl({"status"});
    return {status, std::chrono::steady_clock::now() - start};
  }

  // The test caller as `user` in the machine, driven line by line.
  std::unique_ptr<world::Conversation> test_caller(const world::WorldUser& user,
                                                   const std::string& mode, int count) {
    auto argv = user.command(
        {QV_BROWSER_DAEMON_TEST_CALLER, mode, socket().native(), std::to_string(count)});
    argv.insert(argv.begin(), {"ip", "netns", "exec", machine_->name()});
    auto started = world::Conversation::start(argv, dir() / (mode + "-caller.log"));
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  // Whether the daemon has the file with inode `inode` open.
  bool daemon_has_open(ino_t inode) const {
    std::error_code error;
    const auto fds = fs::path("/proc") / std::to_string(daemon_->pid()) / "fd";
    for (const auto& fd : fs::directory_iterator(fds, error)) {
      struct stat info {};
      if (::stat(fd.path().c_str(), &info) == 0 && info.st_ino == inode) return true;
    }
    return false;
  }

  std::unique_ptr<world::World> world_;
  world::WorldUser member_;
  world::WorldUser stranger_;
};

TEST_F(DaemonWorldTest, AGroupMembersSyncIsMirroredAndOthersAreRefused) {
  // The proxy's side holds a server list and an account; the app's own folder its settings.
  const auto proxy = proxy_state();
  ASSERT_TRUE(proxy.writeServers({}));
  browser_core::Account account;
  account.email = "member@example.com";
  ASSERT_TRUE(proxy.writeAccount(account));
  const auto app_folder = member_.home / "app";
  fs::create_directories(app_folder / "state");
  browser_core::SharedSettings settings;
  settings.rev = 12;
  settings.desired = true;
  ASSERT_TRUE(browser_core::SharedStore(app_folder / "state").replaceSettings(settings));
  ASSERT_EQ(::system(("chown -R " + std::to_string(kMember) + ":" + std::to_string(kProductGroup) +
                      " " + app_folder.native())
                         .c_str()),
            0);

  // Another user, and a copy of the client run by a member, are refused before anything is
  // read: nothing changes on either side.
  const auto copy = dir() / "copied-ctl";
  fs::copy_file(QV_BROWSER_PROXY_CTL, copy);
  ::chmod(copy.c_str(), 0755);
  const std::vector<std::string> sync = {"--group-folder", app_folder.native(), "sync"};
  EXPECT_EQ(ctl(sync, &stranger_).status, 1);
  EXPECT_EQ(ctl({"status"}, &stranger_).status, 1);
  EXPECT_EQ(ctl(sync, &member_, copy.native()).status, 1);
  EXPECT_EQ(proxy.settings(), browser_core::SharedSettings{});
  EXPECT_TRUE(logged(fmt::format("refused a caller: uid {}, gid", kStranger)));
  EXPECT_TRUE(logged(fmt::format("refused a caller: uid {}, pid", kMember)));
  EXPECT_EQ(browser_core::SharedStore(app_folder / "state").account(), std::nullopt);

  // The member's sync stores the app's settings at the proxy and mirrors its snapshot.
  const auto synced = ctl(sync, &member_);
  ASSERT_EQ(synced.status, 0) << synced.text;
  EXPECT_EQ(proxy.settings(), settings);
  const browser_core::SharedStore app(app_folder / "state");
  EXPECT_EQ(app.account(), account);
  EXPECT_EQ(app.runtime(), std::nullopt);
  EXPECT_TRUE(fs::exists(app_folder / "state" / "servers.json"));
  // The member may also ask for the status, with the daemon's version.
  const auto status = ctl({"status"}, &member_);
  EXPECT_EQ(status.status, 0) << status.text;
  EXPECT_NE(status.text.find(R"("version":"2.0.4")"), std::string::npos) << status.text;
}

TEST_F(DaemonWorldTest, AnAppMessageAnswersTheRuntimeRecord) {
  // No proxy runs: a null reply.
  EXPECT_EQ(ctl({"message", "hello"}).status, 3);
  enable_proxy();
  // The engine's first pass finds nobody signed in and writes its record.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!proxy_state().runtime()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
  }
  const auto answer = ctl({"message", "anything at all"});
  ASSERT_EQ(answer.status, 0) << answer.text;
  const auto decoded = browser_core::decode<browser_core::RuntimeState>(answer.text);
  ASSERT_TRUE(decoded) << answer.text;
  EXPECT_EQ(decoded->appRequired, browser_core::AppRoute::signin);
  EXPECT_EQ(decoded->appliedRev, proxy_state().runtime()->appliedRev);
}

TEST_F(DaemonWorldTest, SigtermStopsTheProxyThenTheDaemonEnds) {
  enable_proxy();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  const auto status = daemon_->wait_for_exit(kBound);
  ASSERT_EQ(status, 0) << daemon_->error_log();
  const auto log = daemon_->error_log();
  std::size_t at = 0;
  for (const char* step :
       {"stopping on a stop signal", "stopping the proxy", "the controller stopped",
        "the proxy stopped", "qv_browser_daemon: stopped"}) {
    const auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after " << at << " in\n" << log;
    at = found + std::string_view(step).size();
  }
  EXPECT_FALSE(fs::exists(socket()));

  // An enabled configuration starts again with the next daemon.
  start_daemon();
  ASSERT_TRUE(logged("the proxy runs"));
}

// How much longer than usual root's status may take beside a hostile member on a loaded test
// machine; the stalls these tests catch last 15 s or more.
constexpr auto kLoadedMargin = 8s;

TEST_F(DaemonWorldTest, AMemberHoldingTheSettingsLockStallsNoCall) {
  const auto [before, usual] = timed_status();
  ASSERT_EQ(before.status, 0) << before.text;
  const auto lock = group_folder() / "state" / ".settings.lock";
  ASSERT_TRUE(proxy_state().replaceSettings({}));
  struct stat locked {};
  ASSERT_EQ(::stat(lock.c_str(), &locked), 0);
  // The member holds the proxy's settings lock for 20 s.
  auto holder = world::Conversation::start(
      member_.command({"flock", lock.native(), "sh", "-c", "echo held; sleep 20"}),
      dir() / "holder.log");
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE((*holder)->wait_for([](std::string_view line) { return line == "held"; }, 10s));
  const auto held_since = std::chrono::steady_clock::now();

  // A member's sync waits for the lock, then answers what the files hold.
  const auto app_folder = member_.home / "app";
  fs::create_directories(app_folder / "state");
  ASSERT_EQ(::chown(app_folder.c_str(), kMember, kProductGroup), 0);
  ASSERT_EQ(::chown((app_folder / "state").c_str(), kMember, kProductGroup), 0);
  auto sync = std::async(std::launch::async, [&] {
    return ctl({"--group-folder", app_folder.native(), "sync"}, &member_);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!daemon_has_open(locked.st_ino)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sync never reached the lock";
    std::this_thread::sleep_for(10ms);
  }

  // Root's status is not delayed by it: well under a second more than usual on an idle machine
  // (RELIABILITY.md); the bound is loose for a loaded one, and a stall lasts the lock's 20 s.
  const auto [status, took] = timed_status();
  EXPECT_EQ(status.status, 0) << status.text;
  EXPECT_LT(took, usual + kLoadedMargin) << "usually " << usual / 1ms << " ms";
  std::cout << "root's status with the settings lock held: " << took / 1ms << " ms (usually "
            << usual / 1ms << " ms)\n";

  // The sync was answered while the lock was still held, and the log says why nothing was
  // stored.
  const auto synced = sync.get();
  EXPECT_EQ(synced.status, 0) << synced.text;
  EXPECT_LT(std::chrono::steady_clock::now() - held_since, 15s);
  EXPECT_TRUE(
      logged("the sync's settings were not stored: Unable to lock shared settings: "
             "another program holds them."));
}

TEST_F(DaemonWorldTest, AMemberHoldingSixtyFourCallsDelaysNoOneAndIsDropped) {
  const auto [before, usual] = timed_status();
  ASSERT_EQ(before.status, 0) << before.text;
  // 64 calls of the member, each with a header's first byte only.
  auto holder = test_caller(member_, "hold", 64);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->wait_for([](std::string_view line) { return line == "held 64"; }, 30s))
      << holder->error_log();

  const auto [status, took] = timed_status();
  EXPECT_EQ(status.status, 0) << status.text;
  EXPECT_LT(took, usual + kLoadedMargin) << "usually " << usual / 1ms << " ms";
  std::cout << "root's status beside 64 held calls: " << took / 1ms << " ms (usually "
            << usual / 1ms << " ms)\n";
  EXPECT_TRUE(logged(fmt::format("refused a caller: uid {} has 16 calls open", kMember)));

  // The calls without a complete header are dropped within the header's limit.
  const auto closed = holder->wait_for(
      [](std::string_view line) { return line.starts_with("closed after "); }, 30s);
  ASSERT_TRUE(closed) << holder->error_log();
  const auto after = std::chrono::milliseconds(std::stol(closed->second.substr(13)));
  EXPECT_LT(after, 8s);
  std::cout << "held calls closed after " << after.count() << " ms\n";
}

TEST_F(DaemonWorldTest, TwentyThousandRefusedConnectsWriteAFewLines) {
  const auto start = std::chrono::steady_clock::now();
  auto flood = test_caller(stranger_, "flood", 20'000);
  ASSERT_TRUE(flood);
  ASSERT_TRUE(flood->wait_for([](std::string_view line) { return line == "done 20000"; }, 300s))
      << flood->error_log();
  // Served after every refused caller before it.
  ASSERT_EQ(ctl({"status"}).status, 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // At most 5 lines in any 10 s (the next after them says how many were left out).
  const auto lines = occurrences("refused a caller");
  const auto windows = static_cast<std::size_t>(elapsed / 10s) + 2;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5 * windows) << daemon_->error_log();
  std::cout << "20000 refused connects in " << elapsed / 1ms << " ms: " << lines << " log lines\n";
}

}  // namespace
}  // namespace qv::browser_daemon
