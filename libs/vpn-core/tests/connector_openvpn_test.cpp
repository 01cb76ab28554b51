#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_test_support.hpp"
#include "qv/base/socket_mark.hpp"
#include "qv/vpn_core/openvpn_platform.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn_core::openvpn {
namespace {

using ::testing::ElementsAre;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TunnelSettings pushed(std::vector<TunnelAddress> addresses, std::vector<TunnelRoute> routes) {
  return TunnelSettings{.addresses = std::move(addresses),
                        .routes = std::move(routes),
                        .dns_servers = {ip("10.8.0.1"), ip("fd00::53")},
                        .mtu = 1500,
                        .remote_address = ip("198.51.100.7")};
}

TEST(ConnectorOpenVpnSettings, IpFourSettingsWithAllTrafficIntoTheTunnel) {
  struct Case {
    const char* name;
    TunnelSettings settings;
    std::vector<std::string> addresses;
    std::vector<std::string> included;
    std::vector<std::string> excluded;
  };
  const std::vector<Case> cases = {
      {"a default route is not added twice",
       pushed({{ip("10.8.0.2"), 24}, {ip("fd00::2"), 64}},
              {{ip("0.0.0.0"), 0, false}, {ip("192.168.1.0"), 24, true}}),
       {"10.8.0.2/24", "fd00:7176:726c::1/128"},
       {"0.0.0.0/0", "::/0"},
       {"192.168.1.0/24"}},
      {"pushed routes come first",
       pushed({{ip("10.8.0.2"), 24}}, {{ip("10.0.0.0"), 8, false}, {ip("2001:db8::"), 32, false}}),
       {"10.8.0.2/24", "fd00:7176:726c::1/128"},
       {"10.0.0.0/8", "0.0.0.0/0", "::/0"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = network_settings(c.settings, true);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->mode, host::Mode::Tunnel);
    EXPECT_EQ(made->addresses, c.addresses);
    EXPECT_EQ(made->included_routes, c.included);
    EXPECT_EQ(made->excluded_routes, c.excluded);
    EXPECT_THAT(made->dns_servers, ElementsAre("10.8.0.1"));
    EXPECT_EQ(made->remote_address, "198.51.100.7");
    EXPECT_EQ(made->mtu, 1500u);
    EXPECT_TRUE(made->kill_switch);
  }
}

TEST(ConnectorOpenVpnSettings, OnlyIpSixAddressesFail) {
  const auto made = network_settings(pushed({{ip("fd00::2"), 64}}, {}), false);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), IoError{"OpenVPN gave no IPv4 address"});
}

class ConnectorOpenVpnPlatform : public ::testing::Test {
 protected:
  testing::FakeHost fake;
  base::VirtualClock clock;
  std::shared_ptr<host::Host> host =
      std::make_shared<host::Host>(fake.callbacks(), "/nonexistent/vpn/split.json", clock);
  DescriptorSlot slot = std::make_shared<std::atomic<int>>(-1);
};

TEST_F(ConnectorOpenVpnPlatform, EstablishAppliesTheSettingsAndFillsTheSlot) {
  testing::Pipe pipe;
  fake.apply_results = {pipe.tunnel()};
  const auto platform = engine(host)(slot);

  const auto descriptor =
      platform->establish(pushed({{ip("10.8.0.2"), 24}}, {{ip("0.0.0.0"), 0, false}}));

  ASSERT_TRUE(descriptor.has_value()) << descriptor.error().text;
  EXPECT_NE(*descriptor, pipe.tunnel());  // the core's own duplicate
  EXPECT_EQ(slot->load(), *descriptor);
  EXPECT_THAT(fake.applied,
              ElementsAre(R"({"mode":"tunnel","remote_address":"198.51.100.7",)"
                          R"("addresses":["10.8.0.2/24","fd00:7176:726c::1/128"],)"
                          R"("included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],)"
                          R"("dns_servers":["10.8.0.1"],"mtu":1500,"kill_switch":false})"));
  ::close(*descriptor);
}

TEST_F(ConnectorOpenVpnPlatform, ASecondEstablishClosesTheDescriptorItReplaces) {
  testing::Pipe pipe;
  fake.apply_results = {pipe.tunnel(), pipe.tunnel()};
  const auto platform = engine(host)(slot);
  const auto settings = pushed({{ip("10.8.0.2"), 24}}, {});

  const auto first = platform->establish(settings);
  const auto second = platform->establish(settings);

  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(slot->load(), *second);
  EXPECT_EQ(::fcntl(*first, F_GETFD), -1);  // closed, not leaked
  EXPECT_NE(::fcntl(*second, F_GETFD), -1);
  ::close(*second);
}

TEST_F(ConnectorOpenVpnPlatform, EstablishFailuresLeaveTheSlotEmpty) {
  const auto platform = engine(host)(slot);

  const auto no_address = platform->establish(pushed({}, {}));
  EXPECT_EQ(no_address.error(), IoError{"OpenVPN gave no IPv4 address"});
  EXPECT_TRUE(fake.applied.empty());

  fake.apply_results = {-1};
  const auto refused = platform->establish(pushed({{ip("10.8.0.2"), 24}}, {}));
  EXPECT_EQ(refused.error(), IoError{"the system refused the tunnel's settings"});
  EXPECT_EQ(slot->load(), -1);
}

TEST_F(ConnectorOpenVpnPlatform, ProtectMarksTheSocket) {
  const auto platform = engine(host)(slot);
  EXPECT_FALSE(platform->protect(-1));

  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  // Setting a mark needs CAP_NET_ADMIN; without it protect says so.
  const bool marked = platform->protect(socket);
  std::uint32_t mark = 0;
  socklen_t size = sizeof mark;
  ASSERT_EQ(::getsockopt(socket, SOL_SOCKET, SO_MARK, &mark, &size), 0);
  EXPECT_EQ(mark, marked ? base::kSocketMark : 0u);
  ::close(socket);
}

}  // namespace
}  // namespace qv::vpn_core::openvpn
