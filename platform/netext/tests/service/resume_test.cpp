// A tunnel that was running when the service's process ended starts again at the next start.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

using Kind = ProviderCall::Kind;

class ResumeTest : public ServiceTest {
 protected:
  struct Counts {
    int clears = 0;
    int blocks_left = 0;
  };
  // What the fake networks did so far.
  Counts snapshot() {
    std::lock_guard lock(network_->mutex);
    return {.clears = network_->clears, .blocks_left = network_->blocks_left};
  }

  // Expects the provider's next call, after `calls` of them, to be a system start; completes
  // it and gives a follower that has seen the tunnel connected.
  std::unique_ptr<StatusFollower> expect_resumed(std::size_t calls) {
    const auto resumed = probe_->wait_for_calls(calls + 1);
    EXPECT_EQ(resumed.size(), calls + 1);
    if (resumed.size() != calls + 1) return nullptr;
    EXPECT_EQ(resumed.back().kind, Kind::Start);
    EXPECT_EQ(resumed.back().options, std::nullopt);
    probe_->complete_start();
    auto again = follow();
    if (again) expect_status(*again, VpnStatus::Connected);
    return again;
  }
};

TEST_F(ResumeTest, ATunnelRunningWhenTheProcessDiedStartsAgainAsASystemStart) {
  const auto marker = state_dir() / "tunnel-running";
  auto follower = connect();
  EXPECT_TRUE(std::filesystem::exists(marker));

  // An orderly end of the service leaves nothing to resume.
  service_.reset();
  EXPECT_FALSE(std::filesystem::exists(marker));
  const std::size_t calls = probe_->calls().size();
  start_service();
  EXPECT_EQ(client_.status()->status, VpnStatus::Disconnected);
  EXPECT_EQ(probe_->calls().size(), calls);

  // A process that died leaves the mark behind.
  service_.reset();
  std::ofstream(marker).flush();
  start_service();
  EXPECT_NE(expect_resumed(calls), nullptr);
}

// The service's stop while the tunnel runs: with the kill switch on its block stays and the
// next start resumes the tunnel, which a user's stop then clears; without it, everything is
// cleared and nothing resumes.
TEST_F(ResumeTest, TheServiceStopLeavesAKillSwitchBlockAndTheNextStartResumes) {
  const auto marker = state_dir() / "tunnel-running";
  for (const bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch);
    auto follower = connect();
    NetworkSettings settings;
    settings.kill_switch = kill_switch;
    std::promise<std::optional<ProviderError>> applied;
    probe_->system()->set_tunnel_network_settings(
        settings, [&applied](std::optional<ProviderError> error) { applied.set_value(error); });
    ASSERT_EQ(applied.get_future().get(), std::nullopt);
    const Counts before = snapshot();

    service_.reset();
    const Counts stopped = snapshot();
    EXPECT_EQ(stopped.blocks_left - before.blocks_left, kill_switch ? 1 : 0);
    EXPECT_EQ(stopped.clears - before.clears, kill_switch ? 0 : 1);
    EXPECT_EQ(std::filesystem::exists(marker), kill_switch);

    const std::size_t calls = probe_->calls().size();
    start_service();
    if (!kill_switch) {
      EXPECT_EQ(client_.status()->status, VpnStatus::Disconnected);
      EXPECT_EQ(probe_->calls().size(), calls);
      continue;
    }
    auto again = expect_resumed(calls);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(client_.stop());
    expect_status(*again, VpnStatus::Disconnected);
    EXPECT_EQ(snapshot().blocks_left, stopped.blocks_left);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
}  // namespace qv::netext::testing
