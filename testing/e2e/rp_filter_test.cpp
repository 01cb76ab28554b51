/*
 * Runs one connect, server loss, reconnect and stop cycle under three rp_filter settings, checking
 * traffic at each stage and that the machine ends as it began.
 */
#include <gmock/gmock.h>

#include "restart_world.hpp"

namespace qv::e2e {
namespace {

using world::ServiceWorld;

class StrictReversePathTest : public RestartWorld,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RestartWorld::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function only, so without this
    // check the setting would be applied to a world that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    set_rp_filter(GetParam());
  }
};

TEST_P(StrictReversePathTest, ConnectReconnectAndBlockWork) {
  // Taken after SetUp() set rp_filter, so the value under test is part of the baseline that stop()
  // must bring back.
  const auto before = machine_state();
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", true}}));
  EXPECT_TRUE(probes_pass()) << extension_log();

  // The server goes away: the kill switch blocks while the tunnel reconnects.
  world_->stop_wireguard_server();
  const Json lost = wait_for_state("reconnecting", std::chrono::seconds(60));
  EXPECT_EQ(lost.value("type", ""), "reconnecting") << lost.dump();
  EXPECT_TRUE(probes_fail());
  ASSERT_TRUE(world_->start_wireguard_server().has_value());
  const Json back = wait_for_state("connected", std::chrono::seconds(90));
  ASSERT_EQ(back.value("type", ""), "connected") << back.dump() << "\n" << extension_log();
  EXPECT_TRUE(probes_pass()) << extension_log();

  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(machine_state(), before);
}

INSTANTIATE_TEST_SUITE_P(RpFilter, StrictReversePathTest, ::testing::Values("0", "1", "2"));

}  // namespace
}  // namespace qv::e2e
