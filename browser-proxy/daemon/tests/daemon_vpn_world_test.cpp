// The browser-proxy daemon beside the tunnel extension in one machine: while the product's VPN
// carries the machine's path the protection pauses (the designated browser's flows take the
// tunnel), and it connects again once the VPN is down.

#include <gtest/gtest.h>

#include "browser_launch.hpp"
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
    const auto dir = world_->world().directory() / "browser";
    ASSERT_NO_FATAL_FAILURE(launch_.install(world_->world(), dir / "bin"));
    daemon_options_ = launch_.daemon_options();
    start_in(*world_, dir);
  }

  testing::BrowserLaunch launch_;
};

TEST_F(DaemonVpnWorldTest, TheVpnPausesTheProtectionAndItsEndConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect());
  const auto leases = service().leases().size();

  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  const auto paused =
      runtime_when([](const RuntimeState& r) { return is(r, ConnectionStatus::paused); });
  EXPECT_FALSE(paused.error);
  EXPECT_EQ(service().leases().size(), leases) << "a pause leaves the exit session alone";
  // Paused, the table redirects nothing: the browser's flows take the tunnel.
  ASSERT_TRUE(logged("browser TCP untouched", 2)) << daemon_->error_log();
  const auto tunnelled = launch_.browse(world_->machine(), "https://check.origin.test/");
  EXPECT_EQ(tunnelled.text.find(fmt::format("ip={}", kExit.address)), std::string::npos)
      << tunnelled.text;
  EXPECT_EQ(tunnelled.text.find(fmt::format("ip={}", world::ServiceWorld::kMachineAddress)),
            std::string::npos)
      << tunnelled.text;
  EXPECT_TRUE(tunnelled.text.starts_with("ip=")) << tunnelled.text;

  ASSERT_NO_FATAL_FAILURE(stop());
  const auto again = runtime_when(connected);
  EXPECT_EQ(again.ip, kExit.address);
}

}  // namespace
}  // namespace qv::browser_daemon
