#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "product_world.hpp"

namespace qv::e2e {
namespace {

// The core notices a dead peer within its tunnel check (about 30 s); after the server comes
// back it tries again after pauses of 5, 10 and 30 s.
constexpr auto kLostNoticeBound = std::chrono::seconds(45);
constexpr auto kLostRecoverBound = std::chrono::seconds(60);
constexpr std::string_view kNoReply = "No reply through the VPN tunnel";

using LostServerTest = ProductWorld;

TEST_F(LostServerTest, DeadServerGivesReconnectingAndItsReturnConnectedAgain) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));

  world_->stop_wireguard_server();
  const Json lost = wait_for_state("reconnecting", kLostNoticeBound);
  ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << "\n" << extension_log();
  EXPECT_EQ(lost.value("reason", ""), kNoReply);
  EXPECT_EQ(lost.value("location", ""), kLocation);

  auto started = world_->start_wireguard_server();
  ASSERT_TRUE(started.has_value()) << started.error();
  const Json back = wait_for_state("connected", kLostRecoverBound);
  ASSERT_EQ(back.value("type", ""), "connected") << back.dump() << "\n" << extension_log();
  const auto ping = ping_target();
  EXPECT_EQ(ping.status, 0) << ping.text;
}

TEST_F(LostServerTest, KillSwitchLetsOnlyTheExtensionOutWhileReconnecting) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", true}}));

  world_->stop_wireguard_server();
  const Json lost = wait_for_state("reconnecting", kLostNoticeBound);
  ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << "\n" << extension_log();

  auto veth = world_->capture(kIpv4Packets);
  ASSERT_TRUE(veth.has_value()) << veth.error();
  const auto ping = ping_target();
  EXPECT_NE(ping.status, 0) << ping.text;
  for (const auto& packet : packets(veth->stop())) {
    EXPECT_TRUE(is_wireguard(packet) || is_wireguard_refused(packet) || is_service_api(packet))
        << packet.line;
  }
}

// A first connect to a dead server: the kill switch decides whether traffic stays blocked.
// The chosen WireGuard transport waits 30 s for a handshake.
constexpr auto kDeadServerFailBound = std::chrono::seconds(60);

TEST_F(LostServerTest, FailedFirstConnectBlocksOnlyWithTheKillSwitch) {
  world_->stop_wireguard_server();
  for (const bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    save_settings({{"kill_switch", kill_switch}});
    start();
    if (kill_switch) {
      const Json failed = wait_for_state("blocked", kDeadServerFailBound);
      ASSERT_EQ(failed.value("type", ""), "blocked") << failed.dump() << "\n" << extension_log();
      EXPECT_THAT(failed.value("reason", ""), ::testing::StartsWith("Could not connect: "));
      EXPECT_NE(ping_target().status, 0) << "the block lets traffic out";
      stop();
    } else {
      // The core ends the VPN by itself: the tunnel goes down and the core's reason is the
      // tunnel's last error.
      const auto deadline = std::chrono::steady_clock::now() + kDeadServerFailBound;
      while (service_status() != netext::VpnStatus::Disconnected &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      auto status = client_->status();
      ASSERT_TRUE(status.has_value()) << status.error();
      ASSERT_TRUE(status->last_error.has_value());
      // A silent server is named as such, not blamed on the chosen transport.
      EXPECT_THAT(status->last_error->message, ::testing::HasSubstr("no handshake with"));
      EXPECT_THAT(status->last_error->message,
                  ::testing::HasSubstr("\"problem\":\"server_not_responding\""));
      const auto ping = ping_target();
      EXPECT_EQ(ping.status, 0) << "traffic stays blocked without the kill switch: " << ping.text;
    }
  }
}

}  // namespace
}  // namespace qv::e2e
