/*
 * Runs the real engine against a live peer over a link between two namespaces. The fixture builds
 * the world, the peer and one client key pair; the peer learns the public half, and each test
 * feeds the private half into its tunnel settings, so handshakes match. One test goes through the
 * connector, which asks the host object for a configured TUN; the other configures a TUN by hand
 * and calls the engine directly. `main` has to isolate the process before the tests run, since the
 * fixture skips them otherwise.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "libwireguard_bridge.h"
#include "qv/base/clock.hpp"
#include "qv/netext/tun.hpp"
#include "qv/tunnel/wireguard_tunnel.hpp"
#include "qv/vpn/handshake.hpp"
#include "qv/vpn_core/tun_connector.hpp"
#include "qv/vpn_core/wireguard_engine.hpp"
#include "qv/world/wireguard_peer.hpp"
#include "qv/world/world.hpp"

// The engine's probe and a connector step on a real TUN device in a machine namespace, against
// Debian's wireguard-go in an internet namespace. The machine is this test process's own
// namespace (see main), so every thread of the bridge's Go run time opens its sockets there.
namespace qv::vpn_core {
namespace {

using namespace std::chrono_literals;
using world::Namespace;
using world::UniqueFd;

// The two ends of one /24 link. The internet end is also the host part of `kPeerEndpoint`, whose
// port has to equal the `listen_port` given in `SetUp`, so these values change together.
constexpr auto kMachineAddress = "198.18.0.2/24";
constexpr auto kInternetAddress = "198.18.0.1/24";
constexpr auto kPeerEndpoint = "198.18.0.1:51820";
constexpr auto kPeerTunnelAddress = "10.66.0.1";
constexpr auto kClientTunnelAddress = "10.66.0.2";
constexpr auto kTunnelNetwork = "10.66.0.0/24";

asio::ip::address_v4 v4(const char* text) {
  return asio::ip::make_address_v4(text);
}

// The host's TUN calls as the tunnel extension makes them.
class SystemTun final : public host::Tun {
 public:
  Result<std::string, std::string> tun_name(int descriptor) override {
    return netext::tun_name(descriptor);
  }
  Result<void, std::string> bind_to_device(int socket, const std::string& name) override {
    return netext::bind_to_device(socket, name);
  }
};

// Has the host's part done with `ip`: a TUN in the machine with the tunnel's address and route.
class WorldInterfaces final : public host::Interfaces {
 public:
  explicit WorldInterfaces(const Namespace& machine) : machine_(machine) {}

  // Uses only the first address and the first allowed network of the config; `at(0)` throws if
  // either list is empty. The first step that fails ends the call with a `Platform` error carrying
  // that step's text.
  vpn::Result<host::Descriptor> establish(const tunnel::TunnelConfig& config) override {
    auto tun = machine_.open_tun("qvtun1");
    if (!tun) return unexpected(vpn::Error(vpn::Error::Platform{tun.error()}));
    // The order matters: Linux refuses a route through a device that is down, so the link is
    // brought up before the route is added.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "address", "add", config.addresses.at(0).to_string(), "dev", "qvtun1"},
        {"ip", "link", "set", "qvtun1", "mtu", std::to_string(config.mtu), "up"},
        {"ip", "route", "add", config.allowed_ips.at(0).to_string(), "dev", "qvtun1"},
    };
    for (const auto& step : steps) {
      const auto done = machine_.check(step);
      if (!done) return unexpected(vpn::Error(vpn::Error::Platform{done.error()}));
    }
    // The caller gets a duplicate while the original stays in `tuns_`. Both refer to the same open
    // TUN, so the device outlives the caller's closing of its own descriptor.
    auto duplicate = host::Descriptor::duplicate(tun->get());
    if (!duplicate) return unexpected(vpn::Error(vpn::Error::Platform{duplicate.error()}));
    // Host calls can arrive on the connector's pool thread, hence the lock around the list and the
    // atomic counter below.
    std::lock_guard lock(mutex_);
    tuns_.push_back(std::move(*tun));
    return std::move(*duplicate);
  }

  vpn::Result<void> block() override {
    ++blocks;
    return {};
  }

  std::atomic<int> blocks{0};

 private:
  const Namespace& machine_;
  std::mutex mutex_;
  std::vector<UniqueFd> tuns_;
};

class ConnectorWorld : public ::testing::Test {
 protected:
  // The skips come first because nothing below works without namespaces. The peer needs the
  // internet namespace to exist, and the client's key can be registered only once the peer runs. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    if (const auto reason = world::unavailable()) GTEST_SKIP() << *reason;
    if (!world::process_network_isolated()) GTEST_SKIP() << "no network namespace of its own";
    auto made = world::World::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    world_ = std::move(*made);
    machine_ = world_->adopt_process_namespace("machine").value();
    internet_ = world_->add_namespace("internet").value();
    const auto linked = world_->link(*machine_, kMachineAddress, *internet_, kInternetAddress);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    wgSetLogger(nullptr, &tunnel::WireGuardTunnel::forward_log);

    auto peer = world::WireGuardPeer::start(
        *internet_, {.address = std::string(kPeerTunnelAddress) + "/24", .listen_port = 51820});
    ASSERT_TRUE(peer.has_value()) << peer.error();
    peer_ = std::move(*peer);
    const auto client_public = client_.public_key.to_base64();
    // WireGuard accepts from a peer only source addresses inside its allowed IPs, so with this /32
    // the tests have to send from `kClientTunnelAddress`.
    ASSERT_TRUE(peer_->add_peer(client_public.view(), std::string(kClientTunnelAddress) + "/32"));
  }

  // Reads the running peer's public key, so it can be called only after `SetUp` has started the
  // peer.
  api::EndpointV2 endpoint() const {
    api::EndpointV2 endpoint;
    endpoint.endpoint.endpoint_id = "1";
    endpoint.endpoint.server = "internet";
    endpoint.endpoint.server_endpoint = kPeerEndpoint;
    endpoint.endpoint.server_public_key = peer_->public_key();
    endpoint.endpoint.internal_ip = kClientTunnelAddress;
    endpoint.endpoint.dns = kPeerTunnelAddress;
    endpoint.endpoint.allowed_ips = kTunnelNetwork;
    endpoint.endpoint.mtu = 1380;
    endpoint.transports = {api::Transport{api::Transport::WireGuard{}}};
    return endpoint;
  }

  // Ends the peer for real: its interface goes, and wireguard-go with it.
  void kill_peer() {
    // The `ASSERT` below returns from this helper only; the calling test carries on after a
    // failure.
    const auto removed = internet_->check({"ip", "link", "del", peer_->interface()});
    ASSERT_TRUE(removed.has_value()) << removed.error();
  }

  // Members are destroyed in reverse order, so the peer goes before the world it runs in. The two
  // namespace pointers own nothing and are valid only as long as `world_`.
  std::unique_ptr<world::World> world_;
  Namespace* machine_ = nullptr;
  Namespace* internet_ = nullptr;
  std::unique_ptr<world::WireGuardPeer> peer_;
  tunnel::KeyPair client_ = tunnel::Key::generate_pair().value();
};

TEST_F(ConnectorWorld, AWireGuardStepConnectsAndItsProbeFollowsThePeer) {
  asio::thread_pool pool(1);
  base::SteadyClock clock;
  auto engine = std::make_shared<WireGuardEngine>(std::make_shared<SystemTun>(), 1);
  // No peer API is passed: the offer is filled in by hand below, so this step has nothing to
  // request.
  TunConnector connector(nullptr, engine, pool, clock, true);
  WorldInterfaces host(*machine_);

  vpn::Issued issued;
  issued.request.location = "de";
  issued.offer.private_key = client_.private_key.to_base64();
  issued.offer.public_key = "peer";
  issued.offer.endpoints = {endpoint()};

  asio::io_context io;
  // Keeps `io` from counting as out of work while the step waits on the pool; a stopped context
  // would make `run_one_for` return at once.
  auto work = asio::make_work_guard(io);
  auto attempt = asio::co_spawn(
      io, connector.try_endpoints(host, {}, issued, {vpn::PolicyKind::ChosenWireGuard, 0}),
      asio::use_future);
  while (attempt.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  const auto result = attempt.get();
  ASSERT_TRUE(result.has_value()) << result.error().error.text() << "; wireguard-go says:\n"
                                  << peer_->dump().value_or("");
  const std::shared_ptr<Connection>& connection = *result;
  EXPECT_EQ(host.blocks.load(), 0);

  EXPECT_EQ(connection->ping(2s), vpn::Result<bool>(true));
  const auto stats = connection->stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->rx_bytes, 0u);

  kill_peer();
  // With the peer gone the probe has to report false, not an error, and do so near its 1s limit;
  // 5s leaves room for a slow machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connection->ping(1s), vpn::Result<bool>(false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  connection->close();
  EXPECT_EQ(connection->stats().error(), vpn::Error(vpn::Error::Setup{"the tunnel is closed"}));
}

TEST_F(ConnectorWorld, TheEngineProbesThroughTheTunnelInterface) {
  auto tun = machine_->open_tun("qvtun0");
  ASSERT_TRUE(tun.has_value()) << tun.error();
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "address", "add", std::string(kClientTunnelAddress) + "/32", "dev", "qvtun0"},
           {"ip", "link", "set", "qvtun0", "mtu", "1380", "up"},
           {"ip", "route", "add", kTunnelNetwork, "dev", "qvtun0"}}) {
    const auto done = machine_->check(step);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  const auto config =
      vpn::tunnel_config(client_.private_key.to_base64().view(), endpoint().endpoint);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  WireGuardEngine engine(std::make_shared<SystemTun>(), 1);
  // The engine is handed the bare descriptor number while `tun` stays in the test, which keeps it
  // open for the pings below.
  auto tunnel = engine.start(tun->get(), *config);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();

  asio::io_context io;
  base::SteadyClock clock;
  auto waited = asio::co_spawn(
      io, vpn::wait_for_handshake(clock, **tunnel, config->public_key, kPeerEndpoint, 8s),
      asio::use_future);
  // Returns once the coroutine has ended, by handshake or by the 8s limit, because no work guard
  // holds this context open.
  io.run();
  ASSERT_TRUE(waited.get().has_value()) << peer_->dump().value_or("");

  EXPECT_TRUE(engine.ping(tun->get(), v4(kClientTunnelAddress), v4(kPeerTunnelAddress), 2s));
  // A destination the tunnel does not answer for: the peer drops it, no reply comes.
  EXPECT_FALSE(engine.ping(tun->get(), v4(kClientTunnelAddress), v4("10.66.0.99"), 500ms));
}

}  // namespace
}  // namespace qv::vpn_core

int main(int argc, char** argv) {
  qv::world::isolate_process_network(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
