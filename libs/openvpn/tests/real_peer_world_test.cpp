// The profile against Debian's openvpn 2.6: the final text, key included, reaches the client
// only through a pipe, and the client connects to each of the service's servers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "offer_support.hpp"
#include "qv/openvpn/profile.hpp"
#include "qv/vpn/enrollment.hpp"
#include "qv/world/service_world.hpp"

namespace qv::openvpn {
namespace {

using world::ServiceWorld;

constexpr auto kConnectBudget = std::chrono::seconds(40);
constexpr std::string_view kConnected = "Initialization Sequence Completed";

// Debian's client in the machine, reading its whole configuration from a pipe.
world::Process* start_client(const ServiceWorld& world, const base::SecureString& content) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::fcntl(ends[0], F_SETFD, 0);  // the child's end only
  auto client = world.machine().spawn(
      {"openvpn", "--config", fmt::format("/dev/fd/{}", ends[0]), "--disable-dco", "--verb", "3"});
  ::close(ends[0]);
  const auto written = ::write(ends[1], content.data(), content.size());
  ::close(ends[1]);
  if (!client || written != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error(client ? "write" : client.error());
  }
  return *client;
}

bool wait_connected(world::Process& client) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectBudget;
  while (client.log().find(kConnected) == std::string::npos) {
    if (!client.running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(OpenVpnRealPeer, DebianClientConnectsWithTheProfileToEveryServer) {
  if (auto reason = world::unavailable()) GTEST_SKIP() << *reason;
  auto made = ServiceWorld::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  const ServiceWorld& world = **made;
  const auto enrollment = vpn::openvpn_enrollment();
  ASSERT_TRUE(enrollment.has_value());
  const auto [offer, mtu] = openvpn_offer(world, enrollment->certificate_request);
  ASSERT_EQ(offer.address, ServiceWorld::kOpenVpnServerAddress);

  struct Step {
    std::uint16_t port;
    bool tcp;
  };
  for (const auto [port, tcp] : {Step{1194, false}, Step{1194, true}, Step{443, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", tcp ? "TCP" : "UDP", port));
    const auto config =
        build_config(vpn::ProtocolDescriptor::for_step({offer}, enrollment->key.view(), port, tcp),
                     mtu, std::chrono::seconds(10));
    ASSERT_TRUE(config.has_value()) << config.error().text();
    const auto content = config->content();
    ASSERT_TRUE(content.has_value());

    world::Process* client = start_client(world, *content);
    ASSERT_TRUE(wait_connected(*client)) << client->log();
    // Bound to the tunnel's device: the answer can only come back through the tunnel.
    const auto ping = world.machine().run(
        {"ping", "-c", "1", "-W", "10", "-I", "tun0", std::string(ServiceWorld::kTargetAddress)});
    ASSERT_TRUE(ping.has_value()) << ping.error();
    EXPECT_EQ(ping->status, 0) << ping->text;
    client->stop();
    EXPECT_EQ(client->log().find(enrollment->key.view().substr(30, 40)), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::openvpn
