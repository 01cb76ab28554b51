// The desktop app's VPN side end to end: qv-desktop-vpn as an unprivileged user against the real
// tunnel extension and the local service.

#include <gmock/gmock.h>

#include <chrono>

#include "desktop_vpn_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventBound = 60s;

TEST_F(DesktopVpnWorld, ASecondAppOfTheUserIsRefused) {
  start_app();
  // The set-up hook follows the service: the configuration's status reaches the window.
  ASSERT_TRUE(wait_for_event(
      "service-status", [](const Json& status) { return status.value("connected", false); },
      kEventBound))
      << logs();

  std::vector<std::string> argv = {"ip", "netns", "exec", world_->machine().name()};
  const auto as_user = user_.command({QV_DESKTOP_VPN, "--socket", socket_path().native()});
  argv.insert(argv.end(), as_user.begin(), as_user.end());
  auto second = world::Conversation::start(argv, directory_ / "second-app.log");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->wait_for_exit(30s), 2) << (*second)->error_log();
  EXPECT_THAT((*second)->lines(),
              ::testing::ElementsAre(R"({"error":"another Quorvel VPN app runs for this user"})"));
}

}  // namespace
}  // namespace qv::e2e
