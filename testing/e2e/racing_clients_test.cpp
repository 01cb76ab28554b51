#include <gmock/gmock.h>

#include <chrono>
#include <random>
#include <thread>

#include "product_world.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kRacingRounds = 12;
// The service takes this long to answer a connect call, so that stops land while it issues.
constexpr auto kSlowConnectAnswer = 300ms;

class RacingClientsTest : public ProductWorld {};

TEST_F(RacingClientsTest, StartsAndStopsOfTwoClientsLeaveNoPeerIssued) {
  ASSERT_NO_FATAL_FAILURE(save_settings({{"kill_switch", false}}));
  local_service::ScriptedAnswer slow;
  slow.delay = kSlowConnectAnswer;
  slow.own_answer = true;
  for (int i = 0; i < 4 * kRacingRounds; ++i)
    world_->service().script("POST", "/v2/vpn/connect", slow);
  const Json options = {{"connect", {{"location", kLocation}, {"token", kToken}}}};
  const auto race = [&](unsigned seed) {
    netext::VpnServiceClient client(socket_path());
    std::minstd_rand random(seed);
    std::uniform_int_distribution<int> pause_ms(0, 600);
    for (int round = 0; round < kRacingRounds; ++round) {
      (void)client.start(options);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      (void)client.stop();
    }
  };
  std::thread first(race, 1);
  std::thread second(race, 2);
  first.join();
  second.join();
  ASSERT_NO_FATAL_FAILURE(stop());

  // Every release is under way once the service's slow answers have come.
  EXPECT_TRUE(eventually([&] { return world_->service().issued().empty(); }, 30s))
      << world_->service().issued().size() << " peers left issued\n"
      << extension_log();
}

}  // namespace
}  // namespace qv::e2e
