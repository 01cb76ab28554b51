// The browser-proxy daemon beside the tunnel extension in one machine: while the product's VPN
// carries the machine's path the protection pauses, and it connects again once the VPN is down.

#include <gtest/gtest.h>

#include "engine_world.hpp"
#include "product_world.hpp"

namespace qv::browser_daemon {
namespace {

using browser_core::ConnectionStatus;
using browser_core::RuntimeState;
using testing::kExit;

class DaemonVpnWorldTest : public testing::EngineWorld<e2e::ProductWorld> {
 protected:
  void SetUp() override {
    ProductWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_in(*world_, world_->world().directory() / "browser");
  }
};

TEST_F(DaemonVpnWorldTest, TheVpnPausesTheProtectionAndItsEndConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect());
  const auto leases = service().leases().size();

  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  const auto paused =
      runtime_when([](const RuntimeState& r) { return is(r, ConnectionStatus::paused); });
  EXPECT_FALSE(paused.error);
  EXPECT_EQ(service().leases().size(), leases) << "a pause leaves the exit session alone";

  ASSERT_NO_FATAL_FAILURE(stop());
  const auto again = runtime_when(connected);
  EXPECT_EQ(again.ip, kExit.address);
}

}  // namespace
}  // namespace qv::browser_daemon
