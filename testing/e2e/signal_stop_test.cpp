#include <gmock/gmock.h>
#include <signal.h>

#include <thread>

#include "restart_world.hpp"

namespace qv::e2e {
namespace {

using ::testing::IsEmpty;

constexpr auto kStopBound = std::chrono::seconds(30);
constexpr auto kResumeBound = std::chrono::seconds(30);

class SignalStopTest : public RestartWorld {};

// Either stop signal releases the peer. Without the kill switch the system is restored and
// nothing resumes; with it the block holds until the next start has resumed the tunnel.
TEST_F(SignalStopTest, TerminationWhileConnectedStopsInOrder) {
  struct Case {
    int signal;
    bool kill_switch;
  };
  for (const auto [signal, kill_switch] :
       {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << signal << ", kill switch " << kill_switch);
    const auto before = machine_state();
    ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", kill_switch}}));
    ASSERT_THAT(world_->service().issued(), ::testing::SizeIs(1));
    EXPECT_EQ(end_extension(signal, kStopBound), 0) << extension_log();
    EXPECT_THAT(world_->service().issued(), IsEmpty());
    if (!kill_switch) {
      EXPECT_EQ(machine_state(), before);
      ASSERT_NO_FATAL_FAILURE(start_extension());
      EXPECT_EQ(service_status(), netext::VpnStatus::Disconnected);
      continue;
    }
    EXPECT_NE(machine_state(), before);
    EXPECT_TRUE(probes_fail());
    ASSERT_NO_FATAL_FAILURE(start_extension());
    const Json state = wait_for_state("connected", kResumeBound);
    ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
    EXPECT_EQ(service_status(), netext::VpnStatus::Connected);
    EXPECT_TRUE(probes_pass()) << extension_log();
    // A user's disconnect then clears everything.
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(machine_state(), before);
  }
}

TEST_F(SignalStopTest, TerminationWhileConnectingStopsInOrder) {
  const auto before = machine_state();
  world_->stop_wireguard_server();
  ASSERT_NO_FATAL_FAILURE(save_settings({{"kill_switch", false}}));
  ASSERT_NO_FATAL_FAILURE(start());
  // Connecting: the peer is issued, the handshake never comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (world_->service().issued().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_THAT(world_->service().issued(), ::testing::SizeIs(1)) << extension_log();
  // The system's status may already be connected (the start completes once the tunnel's
  // settings are applied); the core still awaits the handshake.
  const auto state = get_state();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->value("type", ""), "connecting") << state->dump();

  EXPECT_EQ(end_extension(SIGTERM, kStopBound), 0) << extension_log();
  EXPECT_THAT(world_->service().issued(), IsEmpty());
  EXPECT_EQ(machine_state(), before);
}

TEST_F(SignalStopTest, ASecondSignalEndsAtOnceAndTheNextStartRestores) {
  const auto before = machine_state();
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", false}}));
  // Two different signals, so that the second is not merged into the pending first.
  ::kill(extension_->pid(), SIGTERM);
  EXPECT_EQ(end_extension(SIGINT, std::chrono::seconds(5)), 1) << extension_log();

  // The tunnel counts as running when the process ended: the next start restores the system
  // and resumes it.
  ASSERT_NO_FATAL_FAILURE(start_extension());
  const Json state = wait_for_state("connected", std::chrono::seconds(30));
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(machine_state(), before);
}

}  // namespace
}  // namespace qv::e2e
