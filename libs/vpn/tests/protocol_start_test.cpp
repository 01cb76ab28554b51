/*
 * Runs the choice of an engine and the whole protocol start against fakes, on an io_context polled
 * by hand and a virtual clock, so a ten-second budget costs no real time. The record is shared by
 * the test, the engine and the tunnel it makes, so it can still be read once the tunnel is gone.
 * Tests set the record and the engine first, then start, then advance the clock. A stopped tunnel
 * ends on another thread that the clock does not drive, so those tests wait for its release in
 * real time before they read what the stop left.
 */
#include "qv/vpn/protocol_start.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "log_capture.hpp"
#include "protocol_fakes.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/log.hpp"
#include "spawn.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using base::testing::run_ready;
using base::testing::spawn;
using testing::FakeEngine;
using testing::FakeTunnel;
using testing::TunnelRecord;

ProtocolDescriptor openvpn_descriptor() {
  api::Transport::OpenVpn openvpn;
  openvpn.address = "198.51.100.7";
  return ProtocolDescriptor::for_step({openvpn}, "", 1194, false);
}

ProtocolDescriptor descriptor_of(api::Transport transport) {
  return ProtocolDescriptor::for_step(std::move(transport), "", std::nullopt, false);
}

// The empty default callback is enough because FakeEngine only stores the context. A test that
// calls on_tunnel must pass its own.
TunnelContext context_with(TunnelCallback on_tunnel = {}) {
  api::Endpoint endpoint;
  endpoint.mtu = 1400;
  return {{asio::ip::make_address("10.8.0.1")}, endpoint, std::move(on_tunnel)};
}

class ProtocolStartTest : public ::testing::Test {
 protected:
  // Needs an engine that starts without waiting on the clock: ready handlers run once and the
  // outcome is then dereferenced, as a failed EXPECT does not leave the function. The result is
  // moved out because it owns the tunnel.
  ProtocolStart start_now(const ProtocolEngines& engines, ProtocolDescriptor descriptor,
                          TunnelContext tunnel_context = context_with()) {
    auto outcome = spawn(context, engines.start(std::move(descriptor), std::move(tunnel_context)));
    run_ready(context);
    EXPECT_TRUE(*outcome);
    return std::move(**outcome);
  }

  using StartOutcome =
      std::shared_ptr<std::optional<qv::Result<RunningProtocol, ProtocolStartFailure>>>;
  // Returns as soon as no handler is ready, so the outcome is still empty while the start sleeps
  // on the clock. The caller then advances the time.
  StartOutcome start_protocol_with(ProtocolEngines engines, base::Clock::Duration budget = 10s) {
    auto outcome = spawn(context, start_protocol(clock, std::move(engines), openvpn_descriptor(),
                                                 context_with(), budget));
    run_ready(context);
    return outcome;
  }

  // Advances virtual time in steps of 10 ms until the start has ended (at most 30 s).
  void run_until_done(const StartOutcome& outcome) {
    while (!*outcome && clock.now() - started < 30s) clock.advance(10ms, context);
  }

  asio::io_context context;
  base::VirtualClock clock;
  const base::Clock::Instant started = clock.now();
  std::shared_ptr<TunnelRecord> record = std::make_shared<TunnelRecord>();
  // Declared after the clock and the record because its initializer uses both. The engine holds
  // its own pointer to the record, so a test that replaces the record must make a new engine too.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock, record);
};

// The first slot serves OpenVPN and the second IKEv2. In the rows that succeed, `engine` sits in
// the slot that must start and the other slot is empty or holds `other_engine`, so the two
// counters show which slot was used.
TEST_F(ProtocolStartTest, EnginesPickTheSlotOfTheTransport) {
  const auto other_engine = std::make_shared<FakeEngine>(clock, record);
  const api::Transport openvpn{api::Transport::OpenVpn{}};
  const api::Transport ikev2{api::Transport::Ikev2{}};
  struct Case {
    const char* name;
    ProtocolEngines engines;
    api::Transport transport;
    std::optional<std::string> failure;  // none: the engine in the slot started
  };
  const Case table[] = {
      {"OpenVPN, engine present", {engine, nullptr}, openvpn, std::nullopt},
      {"OpenVPN, no engine", {nullptr, other_engine}, openvpn, "OpenVPN engine is not linked"},
      {"IKEv2, no engine", {engine, nullptr}, ikev2, "IKEv2 engine is not linked"},
      {"IKEv2, engine present", {other_engine, engine}, ikev2, std::nullopt},
      {"WireGuard", {engine, engine}, {api::Transport::WireGuard{}}, "invalid engine protocol"},
      {"Tessline", {engine, engine}, {api::StealthTransport{}}, "invalid engine protocol"},
      {"unknown", {engine, engine}, {api::Transport::Unknown{}}, "invalid engine protocol"},
      {"nothing linked", {}, openvpn, "OpenVPN engine is not linked"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // The rows share both engines, so counts of an earlier row would spoil the checks below.
    engine->starts = other_engine->starts = 0;
    const auto started = start_now(c.engines, descriptor_of(c.transport));
    if (c.failure) {
      EXPECT_EQ(started, unexpected(Error::Setup{*c.failure}));
      EXPECT_EQ(engine->starts + other_engine->starts, 0);
    } else {
      // The result must hold a value, and the tunnel pointer in it must not be null.
      EXPECT_TRUE(started && *started);
      EXPECT_EQ(engine->starts, 1);
      EXPECT_EQ(other_engine->starts, 0);
    }
  }
}

TEST_F(ProtocolStartTest, TheEngineGetsTheDescriptorAndContext) {
  std::vector<std::optional<int>> handed;
  const auto started =
      start_now({engine, nullptr}, openvpn_descriptor(),
                context_with([&handed](std::optional<int> descriptor) -> Result<void> {
                  // Notes the call before deciding, so a refused call is recorded too. The engine
                  // keeps this callback after `handed` is gone, so it may be called only within
                  // this test.
                  handed.push_back(descriptor);
                  if (!descriptor) return unexpected(Error::Setup{"no utun"});
                  return {};
                }));
  ASSERT_TRUE(started);
  ASSERT_TRUE(engine->descriptor && engine->context);
  EXPECT_EQ(engine->descriptor->port, 1194);
  EXPECT_EQ(engine->context->endpoint.mtu, 1400u);
  EXPECT_EQ(engine->context->dns, (std::vector{asio::ip::make_address("10.8.0.1")}));
  // The engine reaches the connector's callback, from any thread.
  EXPECT_TRUE(engine->context->on_tunnel(5));
  EXPECT_EQ(engine->context->on_tunnel(std::nullopt), unexpected(Error::Setup{"no utun"}));
  EXPECT_EQ(handed, (std::vector<std::optional<int>>{5, std::nullopt}));
}

// The clock is not advanced here, so an outcome can exist only if the state is read before the
// first sleep.
TEST_F(ProtocolStartTest, ConnectedAtTheFirstReadingNeedsNoSleep) {
  const auto outcome = start_protocol_with({engine, nullptr});
  ASSERT_TRUE(*outcome);
  ASSERT_TRUE(**outcome);
  // The stars go through the shared pointer, the optional and the result to the RunningProtocol,
  // whose arrow reaches the tunnel.
  EXPECT_EQ((***outcome)->interface(), "utun7");
  EXPECT_EQ(record->state_calls, 1);
  EXPECT_EQ(clock.now(), started);
}

// Readings fall at 0, 100, 200, 300 and 400 ms while connecting, and the sixth at 500 ms finds the
// tunnel connected. Hence nothing at 490 ms and an outcome 10 ms later.
TEST_F(ProtocolStartTest, ReadsTheStateEveryHundredMillisecondsUntilConnected) {
  record->states = {kTunnelConnecting, kTunnelConnecting, kTunnelConnecting,
                    kTunnelConnecting, kTunnelConnecting, kTunnelConnected};
  const auto outcome = start_protocol_with({engine, nullptr});
  clock.advance(490ms, context);
  EXPECT_FALSE(*outcome);
  clock.advance(10ms, context);
  ASSERT_TRUE(*outcome);
  EXPECT_TRUE(**outcome);
  EXPECT_EQ(record->state_calls, 6);
  // The outcome still owns the running protocol; letting go of it would stop the tunnel.
  EXPECT_FALSE(record->stopped);
}

TEST_F(ProtocolStartTest, AnyStateOtherThanConnectingEndedOrFailedCountsAsConnected) {
  record->states = {7};
  const auto outcome = start_protocol_with({engine, nullptr});
  ASSERT_TRUE(*outcome);
  EXPECT_TRUE(**outcome);
}

TEST_F(ProtocolStartTest, ATunnelThatEndsBeforeConnectingIsStoppedOnTheCleanupThread) {
  for (const std::uint8_t end : {kTunnelEnded, kTunnelFailed}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Each round needs a fresh record, as `stopped` and `released` stay set from the round before,
    // and an engine bound to it.
    record = std::make_shared<TunnelRecord>();
    record->states = {kTunnelConnecting, end};
    engine = std::make_shared<FakeEngine>(clock, record);
    const auto outcome = start_protocol_with({engine, nullptr});
    run_until_done(outcome);
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome,
              unexpected(ProtocolStartFailure(Error::Setup{"protocol tunnel did not connect"})));
    // The destructor sets `released` after stop() has written its fields, so once this wait
    // succeeds they can be read without the lock.
    ASSERT_TRUE(record->wait_released());
    EXPECT_TRUE(record->stopped);
    // These are 15 characters, the most Linux keeps of a thread name.
    EXPECT_EQ(record->stop_thread_name, "protocol-cleanu");
    EXPECT_NE(record->stop_thread, std::this_thread::get_id());
  }
}

TEST_F(ProtocolStartTest, TheEnginesErrorIsTheResult) {
  engine->failure = Error::Setup{"OpenVPN could not start"};
  const auto outcome = start_protocol_with({engine, nullptr});
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, unexpected(ProtocolStartFailure(Error::Setup{"OpenVPN could not start"})));
  // No tunnel was made, so there was no state to read.
  EXPECT_EQ(record->state_calls, 0);
}

// One deadline covers both phases: the engine takes 4 s and the tunnel then connects for the other
// 6 s. A budget that began only after the engine's start would end at 14 s, not at 10 s. The
// tunnel exists by then, so the time-out must also stop it.
TEST_F(ProtocolStartTest, TheBudgetCoversTheWholeStart) {
  engine->delay = 4s;
  record->states = {kTunnelConnecting};
  const auto outcome = start_protocol_with({engine, nullptr}, 10s);
  clock.advance(9990ms, context);
  EXPECT_FALSE(*outcome);
  clock.advance(10ms, context);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, unexpected(ProtocolStartFailure(base::TimedOut{})));
  ASSERT_TRUE(record->wait_released());
  EXPECT_EQ(record->stop_thread_name, "protocol-cleanu");
}

TEST_F(ProtocolStartTest, CancellationDropsTheStartWhereItStands) {
  // Cancelled while the engine starts: no tunnel exists yet.
  engine->delay = 2s;
  base::CancelSource during_start;
  auto first = spawn(
      context, base::until_cancelled(during_start.token(),
                                     start_protocol(clock, {engine, nullptr}, openvpn_descriptor(),
                                                    context_with(), 10s)));
  clock.advance(1s, context);
  during_start.cancel();
  run_ready(context);
  ASSERT_TRUE(*first);
  // This error comes from until_cancelled around the start, so it is not wrapped in a
  // ProtocolStartFailure.
  EXPECT_EQ(**first, unexpected(base::Cancelled{}));
  // The time is now 6 s, well past the engine's 2 s delay. A start that was merely ignored would
  // have made its tunnel and read the state.
  clock.advance(5s, context);
  EXPECT_EQ(record->state_calls, 0);

  // Cancelled while the started tunnel connects: it is stopped in the background.
  engine->delay = {};
  record->states = {kTunnelConnecting};
  base::CancelSource while_connecting;
  auto second = spawn(
      context, base::until_cancelled(while_connecting.token(),
                                     start_protocol(clock, {engine, nullptr}, openvpn_descriptor(),
                                                    context_with(), 10s)));
  clock.advance(1s, context);
  // One second of connecting is within the budget, so the stop seen below is due to the
  // cancellation.
  EXPECT_FALSE(record->stopped);
  while_connecting.cancel();
  run_ready(context);
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, unexpected(base::Cancelled{}));
  ASSERT_TRUE(record->wait_released());
  EXPECT_EQ(record->stop_thread_name, "protocol-cleanu");
}

TEST_F(ProtocolStartTest, DroppingARunningProtocolStopsItInTheBackground) {
  record->stop_result = unexpected(Error::Setup{"the OpenVPN tunnel is stopped"});
  base::log::Capture capture;
  {
    RunningProtocol running(std::make_unique<FakeTunnel>(record));
    EXPECT_EQ(running->ipv4_address(), asio::ip::make_address_v4("10.8.0.2"));
  }
  // The log is read right after this wait, so the cleanup has to log the failed stop before it
  // destroys the tunnel.
  ASSERT_TRUE(record->wait_released());  // released although stop failed
  EXPECT_TRUE(record->stopped);
  EXPECT_NE(record->stop_thread, std::this_thread::get_id());
  const auto records = capture.records();
  // Compares whole records: there is exactly one, and its message leaves out the text of the stop
  // error.
  EXPECT_EQ(records, (std::vector<base::log::Record>{
                         {Level::error, "qv_vpn::protocol", "stopping protocol tunnel failed"}}));
}

}  // namespace
}  // namespace qv::vpn
