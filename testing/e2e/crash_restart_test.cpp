#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>

#include "restart_world.hpp"

namespace qv::e2e {
namespace {

using world::ServiceWorld;

constexpr auto kResumeBudget = std::chrono::seconds(30);

class CrashRestartTest : public RestartWorld {};

TEST_F(CrashRestartTest, WithTheKillSwitchNothingLeavesInTheClearUntilTheRestartedTunnelIsUp) {
  const auto before = machine_state();
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", true}}));
  ASSERT_TRUE(probes_pass()) << extension_log();

  auto outside = world_->capture(kIpv4Packets);
  ASSERT_TRUE(outside.has_value()) << outside.error();
  ASSERT_EQ(end_extension(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  // The dead process's TUN is gone; its block is not.
  EXPECT_TRUE(probes_fail());

  ASSERT_NO_FATAL_FAILURE(start_extension());
  // The tunnel that was running starts again by itself, and the block holds meanwhile.
  const Json state = wait_for_state("connected", kResumeBudget);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  EXPECT_EQ(service_status(), netext::VpnStatus::Connected);
  EXPECT_TRUE(probes_pass()) << extension_log();

  const auto seen = packets(outside->stop());
  for (const auto& packet : seen) {
    EXPECT_TRUE(is_wireguard(packet) || is_service_api(packet)) << packet.line;
  }

  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(machine_state(), before);
}

TEST_F(CrashRestartTest, WithoutTheKillSwitchTheRestartRestoresTheSystemAndResumes) {
  const auto before = machine_state();
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  ASSERT_EQ(end_extension(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  // What the dead process left: no block, and the tunnel's DNS in resolv.conf.
  EXPECT_NE(machine_state(), before);

  ASSERT_NO_FATAL_FAILURE(start_extension());
  const Json state = wait_for_state("connected", kResumeBudget);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  EXPECT_TRUE(probes_pass()) << extension_log();

  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(machine_state(), before);
}

}  // namespace
}  // namespace qv::e2e
