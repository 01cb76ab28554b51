// The profile against Debian's openvpn 2.6: the final text, key included, reaches the client
// only through a pipe, and the client connects to each of the service's servers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "data/data_channel.hpp"
#include "offer_world.hpp"
#include "qv/world/openvpn_client.hpp"
#include "qv/world/service_world.hpp"

namespace qv::openvpn {
namespace {

using world::ServiceWorld;
namespace core_data = openvpn_core::data;

constexpr auto kConnectBudget = std::chrono::seconds(40);
constexpr std::string_view kConnected = "Initialization Sequence Completed";

// Debian's openvpn 2.6 client in the world's machine.
class OpenVpnRealPeer : public OfferWorld {
 protected:
  // Pings the target `count` times bound to the tunnel's device, so that answers can only come
  // back through the tunnel: ping's exit status.
  int ping(int count) const {
    const auto ping =
        world_->machine().run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "10", "-I",
                               "tun0", std::string(ServiceWorld::kTargetAddress)});
    return ping ? ping->status : -1;
  }
};

TEST_F(OpenVpnRealPeer, DebianClientConnectsWithTheProfileToEveryServer) {
  ASSERT_EQ(offer_.address, ServiceWorld::kOpenVpnServerAddress);
  struct Step {
    std::uint16_t port;
    bool tcp;
  };
  for (const auto [port, tcp] : {Step{1194, false}, Step{1194, true}, Step{443, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", tcp ? "TCP" : "UDP", port));
    const auto content = profile(port, tcp);
    ASSERT_FALSE(content.empty());
    auto started = world::start_openvpn_client(world_->machine(), content);
    ASSERT_TRUE(started.has_value()) << started.error();
    world::Process* client = *started;
    ASSERT_TRUE(world::wait_for_log(*client, kConnected, kConnectBudget)) << client->log();
    EXPECT_EQ(ping(1), 0) << client->log();
    client->stop();
    EXPECT_EQ(client->log().find(enrollment_->key.view().substr(30, 40)), std::string::npos);
  }
}

// Debian's client against the service's variant servers, each on a port of its own, with the
// profile for the offer's server and that port.
class DebianClientAgainstVariants : public OpenVpnRealPeer {
 protected:
  std::uint16_t start_variant(local_service::OpenVpnVariant variant) {
    auto port = world_->start_openvpn_variant(variant);
    EXPECT_TRUE(port.has_value()) << port.error();
    return port.value_or(0);
  }

  // `environment`: extra settings for the client.
  world::Process* start_client(std::uint16_t port, bool tcp = false,
                               const std::vector<std::string>& environment = {}) {
    const auto content = profile(port, tcp);
    if (content.empty()) throw std::runtime_error("no profile text");
    auto started = world::start_openvpn_client(world_->machine(), content, environment);
    if (!started) throw std::runtime_error(started.error());
    return *started;
  }
};

TEST_F(DebianClientAgainstVariants, RefusesServerCertificatesOfAnotherCaOrWithoutTheServerEku) {
  struct Case {
    local_service::OpenVpnVariant variant;
    std::string_view refusal;
  };
  for (const auto& [variant, refusal] :
       {Case{local_service::OpenVpnVariant::OtherCa, "VERIFY ERROR"},
        Case{local_service::OpenVpnVariant::NoServerEku, "unsuitable certificate purpose"}}) {
    world::Process* client = start_client(start_variant(variant));
    EXPECT_TRUE(world::wait_for_log(*client, refusal, std::chrono::seconds(30))) << client->log();
    client->stop();
    EXPECT_EQ(client->log().find(kConnected), std::string::npos) << client->log();
  }
}

TEST_F(DebianClientAgainstVariants, DropsAllAnswersNothing) {
  const std::uint16_t port = start_variant(local_service::OpenVpnVariant::DropsAll);
  // TCP: the connect times out (status 124) instead of being refused.
  const auto tcp = world_->machine().run(
      {"timeout", "3", "bash", "-c",
       fmt::format("exec 3<>/dev/tcp/{}/{}", ServiceWorld::kOpenVpnServerAddress, port)});
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->status, 124) << tcp->text;
  // UDP: the client's first packets get no answer.
  world::Process* client = start_client(port);
  EXPECT_FALSE(world::wait_for_log(*client, "TLS: Initial packet from", std::chrono::seconds(5)))
      << client->log();
  EXPECT_TRUE(client->running()) << client->log();
  client->stop();
}

TEST_F(DebianClientAgainstVariants, KeepsTheSessionThroughRenegotiationsEveryTenSeconds) {
  world::Process* client = start_client(start_variant(local_service::OpenVpnVariant::RenegSec10));
  ASSERT_TRUE(world::wait_for_log(*client, kConnected, kConnectBudget)) << client->log();
  // Each handshake shows its TLS channel: the first, then one each renegotiation.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  auto handshakes = [&] {
    const std::string log = client->log();
    std::size_t count = 0;
    for (auto at = log.find("Control Channel:"); at != std::string::npos;
         at = log.find("Control Channel:", at + 1)) {
      ++count;
    }
    return count;
  };
  while (handshakes() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(handshakes(), 3u) << client->log();
  EXPECT_EQ(ping(3), 0) << client->log();
  EXPECT_EQ(client->log().find("Restart"), std::string::npos) << client->log();
  client->stop();
}

TEST_F(DebianClientAgainstVariants, Ipv6PushReachesTheClient) {
  world::Process* client = start_client(start_variant(local_service::OpenVpnVariant::Ipv6Push));
  ASSERT_TRUE(world::wait_for_log(*client, "ifconfig-ipv6 fd65:", kConnectBudget)) << client->log();
  client->stop();
}

// Through the relay the session works in every mode; the client reports what the relay did.
TEST_F(DebianClientAgainstVariants, RelayReplaysReordersAndForgesDataPackets) {
  const std::uint16_t port = start_variant(local_service::OpenVpnVariant::Relay);
  local_service::OpenVpnRelay* relay = world_->service().openvpn_relay();
  ASSERT_NE(relay, nullptr);
  world::Process* client = start_client(port);
  ASSERT_TRUE(world::wait_for_log(*client, kConnected, kConnectBudget)) << client->log();
  EXPECT_EQ(ping(2), 0) << client->log();

  relay->set_mode(local_service::RelayMode::Replay);
  EXPECT_EQ(ping(5), 0) << client->log();
  EXPECT_GT(relay->counts().replayed, 0u);
  EXPECT_TRUE(world::wait_for_log(*client, "packet ID", std::chrono::seconds(10))) << client->log();

  relay->set_mode(local_service::RelayMode::Reorder);
  EXPECT_EQ(ping(6), 0) << client->log();

  relay->set_mode(local_service::RelayMode::Forge);
  EXPECT_EQ(ping(5), 0) << client->log();
  EXPECT_GT(relay->counts().forged, 0u);
  EXPECT_TRUE(world::wait_for_log(*client, "Decrypt", std::chrono::seconds(10))) << client->log();
  client->stop();
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    const int value = std::isxdigit(static_cast<unsigned char>(c))
                          ? std::stoi(std::string(1, c), nullptr, 16)
                          : -1;
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

// Our data channel against Debian's openvpn 2.6. Both ends derive the data keys with the TLS
// exporter; a library preloaded into Debian's client writes the 256 bytes it derived, and with
// them our code opens every data packet the relay saw, both ways.
TEST_F(DebianClientAgainstVariants, OurDataChannelOpensDebiansDataPackets) {
  const std::uint16_t port = start_variant(local_service::OpenVpnVariant::Relay);
  local_service::OpenVpnRelay* relay = world_->service().openvpn_relay();
  ASSERT_NE(relay, nullptr);
  char folder[] = "/tmp/qv-ekm-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path dir(folder);
  world::Process* client = start_client(
      port, false,
      {std::string("LD_PRELOAD=") + QV_EKM_TAP, "QV_EKM_FILE=" + (dir / "ekm").native()});
  ASSERT_TRUE(world::wait_for_log(*client, kConnected, kConnectBudget)) << client->log();
  EXPECT_EQ(ping(3), 0) << client->log();
  client->stop();

  std::ifstream in(dir / "ekm");
  const std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  const auto block = from_hex(hex);
  ASSERT_EQ(block.size(), core_data::kKeyBlockSize) << client->log();
  const auto cipher_at = client->log().find("Data Channel: cipher '");
  ASSERT_NE(cipher_at, std::string::npos) << client->log();
  const auto name_at = cipher_at + std::string_view("Data Channel: cipher '").size();
  const auto cipher = core_data::cipher_from_name(
      std::string_view(client->log()).substr(name_at, client->log().find('\'', name_at) - name_at));
  ASSERT_TRUE(cipher.has_value());

  std::array<std::uint8_t, core_data::kKeyBlockSize> ours, theirs;
  std::copy(block.begin(), block.end(), ours.begin());
  std::copy(block.begin() + 128, block.end(), theirs.begin());
  std::copy(block.begin(), block.begin() + 128, theirs.begin() + 128);
  core_data::DataChannel as_client(core_data::kNoPeerId);
  core_data::DataChannel as_server(core_data::kNoPeerId);
  as_client.install(0, *core_data::DataKey::make(*cipher, ours));
  as_server.install(0, *core_data::DataKey::make(*cipher, theirs));

  // Echo requests to the target went out, echo replies came back: IPv4 ICMP inside.
  for (const bool from_server : {true, false}) {
    SCOPED_TRACE(from_server ? "from the server" : "from the client");
    auto packets = relay->recorded(from_server);
    std::size_t icmp = 0;
    for (auto& packet : packets) {
      auto opened = (from_server ? as_client : as_server).open(packet);
      ASSERT_TRUE(opened.has_value()) << core_data::open_error_name(opened.error());
      if (!opened->ping && opened->payload.size() >= 20 && opened->payload[0] >> 4 == 4 &&
          opened->payload[9] == 1) {
        ++icmp;
      }
    }
    EXPECT_GE(icmp, 3u);
  }
}

}  // namespace
}  // namespace qv::openvpn
