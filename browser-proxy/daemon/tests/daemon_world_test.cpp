// The browser-proxy daemon as root in a world's machine, called by its command-line client:
// as root, as a member of the product group, as another user and from a copy of the client.

#include "daemon_world.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
    start_daemon();
  }

  void TearDown() override {
    DaemonWorld<>::TearDown();
    world_.reset();
  }

  fs::path dir() const { return dir_; }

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

}  // namespace
}  // namespace qv::browser_daemon
