#include "qv/vpn/handshake.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>

#include "log_capture.hpp"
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
using tunnel::PeerStats;

const std::string kEndpoint = "203.0.113.5:51820";

tunnel::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, tunnel::Key::kSize> bytes{};
  bytes.fill(fill);
  return tunnel::Key(bytes);
}

const PeerStats kNoHandshake{.rx_bytes = 0, .tx_bytes = 148, .last_handshake = std::nullopt};
const PeerStats kHandshake{.rx_bytes = 92,
                           .tx_bytes = 148,
                           .last_handshake = std::chrono::system_clock::from_time_t(1'700'000'000)};

// Plays a script of readings, one per call, like the WireGuard tunnel's peer_stats (not
// virtual: the wait reaches it through PeerStatsOf).
struct ScriptedTunnel {
  std::function<tunnel::Result<PeerStats>(int reading)> script;
  tunnel::Key expected_peer = key_of(7);
  mutable int readings = 0;

  tunnel::Result<PeerStats> peer_stats(const tunnel::Key& peer) const {
    EXPECT_TRUE(peer == expected_peer);
    return script(readings++);
  }
};

struct Case {
  const char* name;
  std::function<tunnel::Result<PeerStats>(int)> script;
  Result<void> expected;
  int readings;
  base::Clock::Duration ends_after;
};

TEST(WaitForHandshake, ReadsEveryHalfSecondUntilHandshakeFailureOrBudget) {
  const Case table[] = {
      {"handshake at the first reading", [](int) { return kHandshake; }, {}, 1, 0ms},
      {"handshake at the fifth reading",
       [](int n) { return n < 4 ? kNoHandshake : kHandshake; },
       {},
       5,
       2s},
      {"handshake at the reading that reaches the budget",
       [](int n) { return n < 16 ? kNoHandshake : kHandshake; },
       {},
       17,
       8s},
      {"never a handshake", [](int) { return kNoHandshake; },
       unexpected(Error::NoHandshake{kEndpoint, 8s}), 17, 8s},
      {"peer missing from the configuration",
       [](int) -> tunnel::Result<PeerStats> { return unexpected(tunnel::Error::Malformed{}); },
       unexpected(Error::Tunnel{tunnel::Error::Malformed{}}), 1, 0ms},
      {"tunnel gone while waiting",
       [](int n) -> tunnel::Result<PeerStats> {
         if (n < 3) return kNoHandshake;
         return unexpected(tunnel::Error::NotRunning{});
       },
       unexpected(Error::Tunnel{tunnel::Error::NotRunning{}}), 4, 1500ms},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    base::VirtualClock clock;
    const auto start = clock.now();
    ScriptedTunnel tunnel{c.script};
    const PeerStatsOf source(tunnel);
    auto outcome = spawn(context, wait_for_handshake(clock, source, key_of(7), kEndpoint, 8s));
    run_ready(context);
    while (!*outcome && clock.now() - start < 20s) clock.advance(50ms, context);

    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome, c.expected);
    EXPECT_EQ(tunnel.readings, c.readings);
    EXPECT_EQ(clock.now() - start, c.ends_after);
  }
}

TEST(WaitForHandshake, LogsTheEndpointAndElapsedTime) {
  base::log::Capture capture;
  asio::io_context context;
  base::VirtualClock clock;
  ScriptedTunnel tunnel{[](int n) { return n < 3 ? kNoHandshake : kHandshake; }};
  const PeerStatsOf source(tunnel);
  auto outcome = spawn(context, wait_for_handshake(clock, source, key_of(7), kEndpoint, 8s));
  clock.advance(2s, context);
  ASSERT_TRUE(*outcome);
  EXPECT_TRUE(capture.contains(Level::info, "qv_vpn::handshake",
                               "handshake with 203.0.113.5:51820 after 1.5s"));
}

TEST(WaitForHandshake, NoHandshakeNamesTheEndpointAndBudget) {
  const Error error = Error::NoHandshake{kEndpoint, 8s};
  EXPECT_EQ(error.text(), "no handshake with 203.0.113.5:51820 within 8s");
}

TEST(WaitForHandshake, CancellationEndsTheWaitAtOnce) {
  asio::io_context context;
  base::VirtualClock clock;
  ScriptedTunnel tunnel{[](int) { return kNoHandshake; }};
  const PeerStatsOf source(tunnel);
  base::CancelSource cancel;
  auto outcome = spawn(
      context, base::until_cancelled(cancel.token(),
                                     wait_for_handshake(clock, source, key_of(7), kEndpoint, 8s)));
  clock.advance(1200ms, context);
  ASSERT_FALSE(*outcome);

  cancel.cancel();
  run_ready(context);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, unexpected(base::Cancelled{}));
  clock.advance(10s, context);
  EXPECT_EQ(tunnel.readings, 3);  // at 0, 0.5 and 1 s; none after the cancellation
}

}  // namespace
}  // namespace qv::vpn
