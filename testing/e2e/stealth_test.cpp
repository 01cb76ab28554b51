#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "product_world.hpp"

// The Tessline transport end to end: the product's WireGuard carried by its Tessline client to
// the service's Tessline server, which forwards to the WireGuard server. These tests mostly
// wait (connects, health checks, a blocked WireGuard phase).
namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using world::ServiceWorld;

// A refused start ends the attempt at once; the core's pauses between attempts add up.
constexpr auto kStealthFailBound = std::chrono::seconds(60);
// The core notices an ended session on its 5-second health tick.
constexpr auto kStealthNoticeBound = std::chrono::seconds(30);
constexpr auto kStealthRecoverBound = std::chrono::seconds(90);
// Automatic mode waits for WireGuard's handshake before it turns to Tessline.
constexpr auto kStealthFallBackBound = std::chrono::seconds(120);
constexpr auto kCloseBound = std::chrono::seconds(10);

const Json kStealthSettings = {{"kill_switch", false}, {"transport_mode", "stealth"}};

class StealthTest : public ProductWorld {
 protected:
  void SetUp() override {
    ProductWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    world_->offer_stealth();
  }

  local_service::StealthServer& server() const {
    auto* server = world_->service().stealth_server();
    EXPECT_NE(server, nullptr);
    return *server;
  }

  // The peers' endpoints as the WireGuard server sees them.
  std::string server_endpoints() const {
    auto shown = world_->internet().run({"wg", "show", world_->wireguard_interface(), "endpoints"});
    return shown ? shown->text : shown.error();
  }

  // Refuses tickets while `refuse` is in force and checks that the stealth step fails with
  // the client's refusal.
  void expect_refused(const std::function<void()>& refuse) {
    refuse();
    ASSERT_NO_FATAL_FAILURE(save_settings({{"kill_switch", true}, {"transport_mode", "stealth"}}));
    ASSERT_NO_FATAL_FAILURE(start());
    const Json failed = wait_for_state("blocked", kStealthFailBound);
    ASSERT_EQ(failed.value("type", ""), "blocked") << failed.dump() << "\n" << extension_log();
    EXPECT_THAT(extension_log(), HasSubstr("did not accept the connection"));
    stop();
  }
};

TEST_F(StealthTest, ChosenTesslineCarriesTheTunnelAndClosesOnDisconnect) {
  auto veth = world_->capture(kIpv4Packets);
  ASSERT_TRUE(veth.has_value()) << veth.error();
  ASSERT_NO_FATAL_FAILURE(connect(kStealthSettings));
  const Json state = get_state().value_or(Json());
  EXPECT_EQ(state["info"]["transport"], Json({{"type", "stealth"}, {"reason", "chosen"}}))
      << state.dump();

  EXPECT_EQ(ping_target().status, 0);
  auto iperf = world_->internet().spawn(
      {"iperf3", "-s", "-1", "-B", std::string(ServiceWorld::kTargetAddress)});
  ASSERT_TRUE(iperf.has_value()) << iperf.error();
  world::Output sent{-1, {}};
  ASSERT_TRUE(eventually(
      [&] {
        sent = in_machine({"iperf3", "-c", std::string(ServiceWorld::kTargetAddress), "-n", "10M"});
        return sent.status == 0;
      },
      std::chrono::seconds(30)))
      << sent.text;

  // Outside, only TCP with the Tessline server and the API: no WireGuard datagram.
  const auto outside = packets(veth->stop());
  EXPECT_TRUE(std::ranges::any_of(outside, is_stealth_server)) << describe(outside);
  for (const auto& packet : outside) {
    EXPECT_TRUE(is_stealth_server(packet) || is_service_api(packet)) << packet.line;
  }
  // The WireGuard server sees its peer at the Tessline server's own UDP socket.
  EXPECT_THAT(server_endpoints(), HasSubstr("\t127.0.0.1:"));

  stop();
  EXPECT_TRUE(eventually([&] { return server().closed_by_client() == 1; }, kCloseBound))
      << extension_log();
}

TEST_F(StealthTest, ExpiredTicketsAndTicketsForAnotherNodeAreRefused) {
  const auto offer_tickets = [&](const std::function<void(local_service::StealthOffer&)>& change) {
    auto locations = world_->locations();
    change(*locations.front().servers.front().stealth);
    world_->service().set_locations(std::move(locations));
  };
  ASSERT_NO_FATAL_FAILURE(expect_refused([&] {
    offer_tickets([](local_service::StealthOffer& offer) {
      offer.ticket_lifetime = std::chrono::seconds(0);
    });
  }));
  ASSERT_NO_FATAL_FAILURE(expect_refused([&] {
    offer_tickets([](local_service::StealthOffer& offer) { offer.ticket_node = "another-node"; });
  }));
  EXPECT_EQ(server().refused(), 2U);
}

TEST_F(StealthTest, AutomaticFallsThroughToTesslineWhenUdpIsBlocked) {
  // Only what comes from the machine: the Tessline server reaches the WireGuard server over
  // the internet's loopback.
  auto filtered = world_->set_internet_filter(
      fmt::format("ip saddr {0} meta l4proto udp drop\n    ip saddr {0} tcp dport != 443 drop",
                  ServiceWorld::kMachineAddress));
  ASSERT_TRUE(filtered.has_value()) << filtered.error();
  ASSERT_NO_FATAL_FAILURE(save_settings({{"kill_switch", false}, {"transport_mode", "automatic"}}));
  ASSERT_NO_FATAL_FAILURE(start());
  const Json state = wait_for_state("connected", kStealthFallBackBound);
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  EXPECT_EQ(state["info"]["transport"],
            Json({{"type", "stealth"}, {"reason", "wire_guard_blocked"}}))
      << state.dump();
  EXPECT_EQ(ping_target().status, 0);
}

TEST_F(StealthTest, AKilledServerEndsTheConnectionAndItsReturnConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(connect(kStealthSettings));
  world_->service().stop_stealth_server();
  EXPECT_TRUE(eventually(
      [&] { return extension_log().find("the Tessline connection ended") != std::string::npos; },
      kStealthNoticeBound))
      << extension_log();
  {
    auto entered = world_->internet().enter();
    ASSERT_TRUE(entered.has_value()) << entered.error();
    auto started = world_->service().start_stealth_server();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  const Json back = wait_for_state("connected", kStealthRecoverBound);
  ASSERT_EQ(back.value("type", ""), "connected") << back.dump() << "\n" << extension_log();
  EXPECT_EQ(ping_target().status, 0);
}

// Frames the server sends inside a session: a ping is answered with its payload and the tunnel
// goes on; a close frame or a masked frame ends the session (here the first of a reconnect,
// after the server came back), and the core connects again.
TEST_F(StealthTest, TheServersPingIsAnsweredAndItsCloseOrMaskedFrameEndsTheSession) {
  server().set_answer(local_service::StealthAnswer::ping);
  ASSERT_NO_FATAL_FAILURE(connect(kStealthSettings));
  const std::string_view payload = local_service::kStealthPingPayload;
  ASSERT_EQ(server().pongs().size(), 1U);
  EXPECT_EQ(server().pongs()[0], std::vector<std::uint8_t>(payload.begin(), payload.end()));
  EXPECT_EQ(ping_target().status, 0);

  const auto times = [&](std::string_view text) {
    const std::string log = extension_log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  struct Case {
    local_service::StealthAnswer answer;
    std::string_view reaction;  // what the client logs
  };
  for (const auto& [answer, reaction] :
       {Case{local_service::StealthAnswer::close_frame, "the stealth connection closed"},
        Case{local_service::StealthAnswer::mask_frame, "malformed frame mask"}}) {
    SCOPED_TRACE(reaction);
    const std::size_t ended = times("the Tessline connection ended");
    world_->service().stop_stealth_server();
    ASSERT_TRUE(eventually([&] { return times("the Tessline connection ended") > ended; },
                           kStealthNoticeBound))
        << extension_log();
    const std::size_t before = times(reaction);
    {
      auto entered = world_->internet().enter();
      ASSERT_TRUE(entered.has_value()) << entered.error();
      auto started = world_->service().start_stealth_server();
      ASSERT_TRUE(started.has_value()) << started.error();
      server().set_answer(answer);
    }
    EXPECT_TRUE(eventually([&] { return times(reaction) > before; }, kStealthRecoverBound))
        << extension_log();
    if (answer == local_service::StealthAnswer::close_frame) {
      // The client answered with an empty close frame.
      ASSERT_EQ(server().close_answers().size(), 1U);
      EXPECT_TRUE(server().close_answers()[0].empty());
    }
    const Json back = wait_for_state("connected", kStealthRecoverBound);
    ASSERT_EQ(back.value("type", ""), "connected") << back.dump() << "\n" << extension_log();
    EXPECT_EQ(ping_target().status, 0);
  }
}

// A server that floods pings right after the upgrade: the client answers a few a second and
// reads the rest only as fast as that, so the attempt costs the extension little.
TEST_F(StealthTest, APingFloodingServerCostsTheExtensionUnderATenthOfACore) {
  constexpr auto kWindow = std::chrono::seconds(10);
  server().set_answer(local_service::StealthAnswer::ping_flood);
  ASSERT_NO_FATAL_FAILURE(save_settings(kStealthSettings));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return server().flooded() > 0; }, kStealthFailBound))
      << extension_log();
  const auto before = process_cpu(extension_->pid());
  std::this_thread::sleep_for(kWindow);
  const auto used = process_cpu(extension_->pid()) - before;
  const double share = used / kWindow;
  std::printf(
      "ping flood: the extension used %.2f s of CPU in %lld s (%.1f %% of a core); the "
      "server wrote %llu bytes of pings\n",
      used.count(), static_cast<long long>(kWindow.count()), share * 100,
      static_cast<unsigned long long>(server().flooded()));
  EXPECT_LT(share, 0.10) << extension_log();
  stop();
}

}  // namespace
}  // namespace qv::e2e
