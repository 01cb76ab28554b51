// A tunnel that was running when the service's process ended starts again at the next start.

#include <gtest/gtest.h>

#include <fstream>

#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

using Kind = ProviderCall::Kind;

TEST_F(ServiceTest, ATunnelRunningWhenTheProcessDiedStartsAgainAsASystemStart) {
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
  const auto resumed = probe_->wait_for_calls(calls + 1);
  ASSERT_EQ(resumed.size(), calls + 1);
  EXPECT_EQ(resumed.back().kind, Kind::Start);
  EXPECT_EQ(resumed.back().options, std::nullopt);
  probe_->complete_start();
  auto again = follow();
  expect_status(*again, VpnStatus::Connected);
}

}  // namespace
}  // namespace qv::netext::testing
