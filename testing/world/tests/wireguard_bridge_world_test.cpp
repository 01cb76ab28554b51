/*
 * Runs the WireGuard bridge against a live peer, through the tunnel class for handshake, traffic
 * and reconfiguration, and through the raw wg calls for handles, error texts and log lines. The
 * fixture gives each test a fresh world whose machine and internet namespaces are joined by one
 * link. main must isolate the process's network first, since the fixture adopts that namespace as
 * the machine and skips the test otherwise. Tests that use config() call start_peer before it,
 * because the configuration holds the peer's public key. Handle numbers are shared by the whole
 * process, so a handle left on would shift the numbers that later tests expect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "libwireguard_bridge.h"
#include "log_capture.hpp"
#include "qv/base/encoding.hpp"
#include "qv/base/log.hpp"
#include "qv/tunnel/config.hpp"
#include "qv/tunnel/wireguard_tunnel.hpp"
#include "qv/vpn/handshake.hpp"
#include "qv/world/wireguard_peer.hpp"
#include "qv/world/world.hpp"

// The WireGuard bridge on real TUN devices in a machine namespace, against Debian's
// wireguard-go in an internet namespace. The machine is this test process's own namespace
// (see main), so that every thread of the bridge's Go run time opens its sockets there.
namespace qv::world {
namespace {

using base::log::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tunnel::Key;
using tunnel::WireGuardTunnel;
using namespace std::chrono_literals;

constexpr auto kMachineAddress = "198.18.0.2/24";
constexpr auto kInternetAddress = "198.18.0.1/24";
constexpr auto kPeerEndpoint = "198.18.0.1:51820";
constexpr auto kPeerTunnelAddress = "10.66.0.1";
constexpr auto kClientTunnelAddress = "10.66.0.2";
// 0x5171 is 20849 in decimal, which is how the handshake test looks for it in the device's UAPI
// text.
constexpr std::uint32_t kSocketMark = 0x5171;
constexpr auto kHandshakeBudget = 8s;

// Waits until `done` holds, checking every 100 ms, for at most `budget`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    // The deadline is looked at only after a failed check, so `done` runs at least once even with
    // a zero budget. The last sleep can carry the wait about 100 ms past the budget.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Looks for a record of the bridge's log target with this level whose message begins with `start`.
// An empty `start` fits any message, so it asks whether the bridge logged anything at that level.
bool logged(const base::log::Capture& capture, Level level, std::string_view start) {
  // Kept in one variable so that begin and end belong to the same container.
  const auto records = capture.records();
  return std::any_of(records.begin(), records.end(), [&](const base::log::Record& record) {
    return record.level == level && record.target == tunnel::kWireGuardLogTarget &&
           record.message.starts_with(start);
  });
}

// A null text becomes "(null)", so the result can be compared or printed even when the bridge
// reported no error.
std::string take(char* text) {
  return WireGuardTunnel::take_string(text).value_or("(null)");
}

class BridgeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on
    // world_, machine_ and internet_ being set.
    if (const auto reason = unavailable()) GTEST_SKIP() << *reason;
    if (!process_network_isolated()) GTEST_SKIP() << "no network namespace of its own";
    auto world = World::create();
    ASSERT_TRUE(world.has_value()) << world.error();
    world_ = std::move(*world);
    machine_ = world_->adopt_process_namespace("machine").value();
    internet_ = world_->add_namespace("internet").value();
    const auto linked = world_->link(*machine_, kMachineAddress, *internet_, kInternetAddress);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    // As the core does before its first start.
    wgSetLogger(nullptr, &WireGuardTunnel::forward_log);
  }

  // A TUN interface in the machine, up, with the client's tunnel address and a route to the
  // tunnel network, as the platform host sets it.
  UniqueFd machine_tun(const std::string& name) {
    // EXPECT is used here because ASSERT needs a function that returns void. If the device can't
    // be opened, the caller gets an empty descriptor.
    auto tun = machine_->open_tun(name);
    EXPECT_TRUE(tun.has_value()) << tun.error();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "address", "add", std::string(kClientTunnelAddress) + "/32", "dev", name},
        {"ip", "link", "set", name, "mtu", "1380", "up"},
        {"ip", "route", "add", "10.66.0.0/24", "dev", name},
    };
    for (const auto& step : steps) {
      const auto done = machine_->check(step);
      EXPECT_TRUE(done.has_value()) << done.error();
    }
    return tun ? std::move(*tun) : UniqueFd();
  }

  // wireguard-go in the internet namespace, admitting the client.
  void start_peer() {
    auto peer = WireGuardPeer::start(
        *internet_, {.address = std::string(kPeerTunnelAddress) + "/24", .listen_port = 51820});
    ASSERT_TRUE(peer.has_value()) << peer.error();
    peer_ = std::move(*peer);
    const auto client_public = client_.public_key.to_base64();
    ASSERT_TRUE(peer_->add_peer(client_public.view(), std::string(kClientTunnelAddress) + "/32"));
  }

  tunnel::TunnelConfig config() const {
    return tunnel::TunnelConfig{
        .private_key = client_.private_key,
        .addresses = {tunnel::IpPrefix::host(asio::ip::make_address(kClientTunnelAddress))},
        .dns = {asio::ip::make_address(kPeerTunnelAddress)},
        .public_key = peer_key(),
        .preshared_key = std::nullopt,
        .endpoint = *tunnel::SocketAddress::parse(kPeerEndpoint),
        .allowed_ips = {*tunnel::IpPrefix::from_str("10.66.0.0/24")}};
  }

  Key peer_key() const { return Key::from_base64(peer_->public_key()).value(); }

  // A UAPI text with nothing but a fresh private key: a device without peers.
  static std::string lone_device_settings() {
    // UAPI carries keys in hex, not in base64. The closing line feed lets a test append further
    // lines to the text.
    const auto key = Key::generate_pair().value().private_key;
    return "private_key=" + base::hex_encode(key.bytes()) + "\n";
  }

  // Takes the settings by value because wgTurnOn wants a writable char pointer, which a temporary
  // string passed by the caller can then provide. The descriptor stays with the caller's UniqueFd.
  static std::int32_t turn_on(const UniqueFd& fd, std::string settings, std::int32_t log_level,
                              char** error) {
    return wgTurnOn(fd.get(), settings.data(), log_level, error);
  }

  std::unique_ptr<World> world_;
  Namespace* machine_ = nullptr;
  Namespace* internet_ = nullptr;
  // Declared after world_, so it is destroyed first and the peer goes before the namespace it runs
  // in.
  std::unique_ptr<WireGuardPeer> peer_;
  tunnel::KeyPair client_ = Key::generate_pair().value();
};

TEST_F(BridgeWorld, HandshakePingAndCountersAgainstWireGuardGo) {
  start_peer();
  const auto tun = machine_tun("qvtun0");
  auto tunnel = WireGuardTunnel::start(tun.get(), config(), 1, kSocketMark);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();

  // The connector's handshake wait, on the real clock, within its budget.
  asio::io_context io;
  base::SteadyClock clock;
  const vpn::PeerStatsOf<WireGuardTunnel> source(*tunnel);
  auto waited = asio::co_spawn(
      io, vpn::wait_for_handshake(clock, source, peer_key(), kPeerEndpoint, kHandshakeBudget),
      asio::use_future);
  // The coroutine runs on this thread inside run(), which returns once the wait has ended. The
  // get() below therefore finds its result ready.
  io.run();
  const auto handshake = waited.get();
  ASSERT_TRUE(handshake.has_value()) << handshake.error().text() << "; wireguard-go says:\n"
                                     << peer_->dump().value_or("");
  // Read before the ping, so that growth of both counters afterwards shows traffic passing in each
  // direction.
  const auto before = tunnel->peer_stats(peer_key());
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->last_handshake.has_value());

  const auto ping = machine_->run({"ping", "-c", "3", "-i", "0.2", "-W", "2", kPeerTunnelAddress});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->status, 0) << ping->text;

  const auto after = tunnel->peer_stats(peer_key());
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->rx_bytes, before->rx_bytes);
  EXPECT_GT(after->tx_bytes, before->tx_bytes);

  // The socket mark reached the device through the UAPI text.
  EXPECT_THAT(take(wgGetConfig(tunnel->handle())), HasSubstr("fwmark=20849\n"));

  // Reconfiguring the running device keeps it working.
  tunnel->disable_some_roaming();
  ASSERT_TRUE(tunnel->set_config(config()).has_value());
  const auto again = machine_->run({"ping", "-c", "1", "-W", "2", kPeerTunnelAddress});
  EXPECT_EQ(again.value().status, 0) << again->text;
}

// With handles 0, 1 and 2 in use, turning off 1 leaves a gap. The next device must get 1, not 3.
TEST_F(BridgeWorld, HandlesAreTheLowestFreeValues) {
  std::vector<UniqueFd> tuns;
  for (int i = 0; i < 4; ++i) tuns.push_back(machine_->open_tun(fmt::format("qvtun{}", i)).value());
  char* error = nullptr;
  // The text after << is evaluated only when the check fails, so `error` is not touched on
  // success.
  EXPECT_EQ(turn_on(tuns[0], lone_device_settings(), 0, &error), 0) << take(error);
  EXPECT_EQ(turn_on(tuns[1], lone_device_settings(), 0, &error), 1) << take(error);
  EXPECT_EQ(turn_on(tuns[2], lone_device_settings(), 0, &error), 2) << take(error);

  wgTurnOff(1);
  auto settings = lone_device_settings();
  // A freed handle is refused with -1 and an error text, while wgGetConfig answers with null.
  EXPECT_EQ(wgSetConfig(1, settings.data(), &error), -1);
  EXPECT_EQ(take(error), "no such tunnel");
  EXPECT_EQ(wgGetConfig(1), nullptr);

  EXPECT_EQ(turn_on(tuns[3], lone_device_settings(), 0, &error), 1) << take(error);
  for (const std::int32_t handle : {0, 1, 2}) wgTurnOff(handle);
}

TEST_F(BridgeWorld, PeerStatsOfATunnelTurnedOffUnderItIsNotRunning) {
  start_peer();
  const auto tun = machine_tun("qvtun0");
  auto tunnel = WireGuardTunnel::start(tun.get(), config(), 0);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
  ASSERT_TRUE(tunnel->peer_stats(peer_key()).has_value());

  // Turns the device off behind the tunnel object, which keeps a handle that no longer names a
  // device. Reading statistics must then give NotRunning, while reconfiguring passes on the
  // bridge's own text.
  wgTurnOff(tunnel->handle());

  const auto stats = tunnel->peer_stats(peer_key());
  ASSERT_FALSE(stats.has_value());
  EXPECT_TRUE(stats.error().is<tunnel::Error::NotRunning>());
  const auto reconfigured = tunnel->set_config(config());
  ASSERT_FALSE(reconfigured.has_value());
  EXPECT_EQ(reconfigured.error(), tunnel::Error(tunnel::Error::DidNotStart{"no such tunnel"}));
}

TEST_F(BridgeWorld, UnknownUapiKeyFailsWhileConfiguringAndTakesNoHandle) {
  const auto tun = machine_tun("qvtun0");
  base::log::Capture capture;
  char* error = nullptr;
  // The private key line is valid and the unknown key follows it, so the failure comes from the
  // settings and not from the device.
  const auto handle = turn_on(tun, lone_device_settings() + "bogus_key=1\n", 1, &error);
  EXPECT_EQ(handle, -1);
  const auto text = take(error);
  EXPECT_THAT(text, StartsWith("configuring WireGuard: "));
  EXPECT_THAT(text, HasSubstr("bogus_key"));
  // The implementation's own error line reached the core's log at error level, and nothing
  // verbose did at log level 1.
  EXPECT_TRUE(logged(capture, Level::error, "IPC error"));
  EXPECT_FALSE(logged(capture, Level::debug, ""));

  // Handle 0 shows that the failed attempt kept none. The same descriptor is used again, so that
  // attempt must also leave the TUN device usable.
  const auto next = turn_on(tun, lone_device_settings(), 0, &error);
  EXPECT_EQ(next, 0) << take(error);
  wgTurnOff(next);
}

TEST_F(BridgeWorld, VerboseLinesReachTheLogAtDebugLevelWithoutLineFeed) {
  const auto tun = machine_tun("qvtun0");
  // Capturing must begin before turn_on, because the expected line is written while the device
  // comes up.
  base::log::Capture capture;
  char* error = nullptr;
  const auto handle = turn_on(tun, lone_device_settings(), 2, &error);
  ASSERT_GE(handle, 0) << take(error);

  EXPECT_TRUE(logged(capture, Level::debug, "Interface state was Down, requested Up, now Up"));
  for (const auto& record : capture.records()) {
    EXPECT_FALSE(record.message.ends_with('\n')) << record.message;
  }
  wgTurnOff(handle);
}

TEST_F(BridgeWorld, BumpSocketsRebindsInTheBackground) {
  const auto tun = machine_tun("qvtun0");
  base::log::Capture capture;
  char* error = nullptr;
  const auto handle = turn_on(tun, lone_device_settings(), 2, &error);
  ASSERT_GE(handle, 0) << take(error);
  // Drops the lines from start-up, so that only a rebind after wgBumpSockets can satisfy the wait
  // below.
  capture.clear();

  wgBumpSockets(handle);
  // The call returns before the rebind is done, so the log is polled instead of checked once.
  EXPECT_TRUE(
      eventually([&] { return logged(capture, Level::debug, "UDP bind has been updated"); }, 5s));
  wgTurnOff(handle);
}

}  // namespace
}  // namespace qv::world

int main(int argc, char** argv) {
  // Comes before InitGoogleTest, which removes its own flags from argv, so the isolation step sees
  // the full command line.
  qv::world::isolate_process_network(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
