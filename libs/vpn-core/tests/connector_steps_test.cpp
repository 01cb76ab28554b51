#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using K = vpn::PolicyKind;

constexpr vpn::TransportPolicy kOpenVpnUdp{K::OpenVpnUdp, 0};

vpn::Error no_handshake(std::size_t endpoint, std::chrono::nanoseconds within) {
  return vpn::Error::NoHandshake{server_of(endpoint), within};
}

api::Transport openvpn_transport(std::size_t i) {
  api::Transport::OpenVpn openvpn;
  openvpn.address = fmt::format("198.51.100.{}", i + 1);
  openvpn.udp_ports = {1194};
  return {openvpn};
}

api::Transport stealth_transport(std::string address) {
  return {api::StealthTransport{std::move(address), "cdn.example", "/ws", "ticket"}};
}

TunConnection& tun(const std::shared_ptr<Connection>& connection) {
  return dynamic_cast<TunConnection&>(*connection);
}

using ConnectorSteps = ConnectorFixture;

TEST_F(ConnectorSteps, AWireGuardPhaseVisitsAtMostFourEndpointsThenBlocks) {
  base::log::Capture log;
  const auto result = try_endpoints(wireguard_issued(6), kWireGuard);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(events_named("establish").size(), 4u);
  EXPECT_EQ(result.error().error, no_handshake(3, 8s));
  EXPECT_TRUE(log.contains(base::log::Level::info, kConnectorLogTarget,
                           "step 1/4: WireGuard on 198.51.100.1:51820"));
  EXPECT_TRUE(log.contains(base::log::Level::info, kConnectorLogTarget,
                           "step 4/4: WireGuard on 198.51.100.4:51820"));
  EXPECT_TRUE(log.contains(base::log::Level::warn, kConnectorLogTarget,
                           "198.51.100.4:51820: " + no_handshake(3, 8s).text()));
}

TEST_F(ConnectorSteps, TwoTimedOutStepsGiveTheSecondsTextsAndKeepTheFirstTunnelUntilItFailed) {
  const auto result = try_endpoints(wireguard_issued(2), kWireGuard);

  ASSERT_FALSE(result.has_value());
  const vpn::Error second = no_handshake(1, 8s);
  EXPECT_EQ(result.error().error, second);
  EXPECT_EQ(result.error().wireguard, second.text());
  EXPECT_EQ(result.error().others, std::nullopt);
  const auto first = server_of(0);
  const auto last = server_of(1);
  EXPECT_THAT(events.list(),
              ElementsAre("establish " + first, "start " + first, "establish " + last,
                          "start " + last, "off " + first, "block", "off " + last));
}

TEST_F(ConnectorSteps, AStepThatConnectsEndsTheAttemptAndDropsTheLeftover) {
  engine->answering = {server_of(1)};
  const auto result = try_endpoints(wireguard_issued(3), kWireGuard);

  ASSERT_TRUE(result.has_value()) << result.error().error.text();
  const auto first = server_of(0);
  const auto second = server_of(1);
  EXPECT_THAT(events.list(), ElementsAre("establish " + first, "start " + first,
                                         "establish " + second, "start " + second, "off " + first));
  TunConnection& connection = tun(*result);
  EXPECT_EQ(connection.endpoint_index(), 1u);
  EXPECT_EQ(connection.server_endpoint(), std::nullopt);
  EXPECT_EQ(connection_info(connection, {}, 0).server_endpoint, second);
  EXPECT_EQ(connection.transport(), ipc::TransportInfo(ipc::transport_info::WireGuard{}));
  EXPECT_TRUE(connection.wireguard());
  EXPECT_EQ(connection.location(), "de");
  EXPECT_EQ(connection.probe().source.to_string(), "10.64.0.2");
  EXPECT_EQ(connection.probe().destination.to_string(), "10.64.0.1");
  EXPECT_EQ(connection.health().value, 7u);
  EXPECT_EQ(connection.health().since, clock.now());
  EXPECT_EQ(connection.stats().value().tx_bytes, 14u);

  connection.bump_sockets();
  EXPECT_EQ(connection.ping(1s), vpn::Result<bool>(true));
  EXPECT_THAT(engine->pinged_open, ElementsAre(true));
  events.clear();

  const vpn::Issued issued = connection.close();
  EXPECT_EQ(issued.request.location, "de");
  EXPECT_THAT(events.list(), ElementsAre("off " + second));
  EXPECT_EQ(connection.stats().error(), vpn::Error(vpn::Error::Setup{"the tunnel is closed"}));
  const auto ping = connection.ping(1s);
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE(ping.error().text().starts_with("duplicating the interface: "))
      << ping.error().text();
}

TEST_F(ConnectorSteps, RefusedEndpointsAreReportedAndTheNextStepRuns) {
  auto issued = wireguard_issued(3);
  issued.offer.endpoints[0].endpoint.allowed_ips = "bogus";
  host.refuse.insert_or_assign(server_of(1),
                               vpn::Error::Platform{"the system refused the tunnel's settings"});
  engine->answering = {server_of(2)};

  const auto result = try_endpoints(issued, kWireGuard);

  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(events_named("establish"),
              ElementsAre("establish " + server_of(1), "establish " + server_of(2)));
}

TEST_F(ConnectorSteps, FailuresThatEndThePhase) {
  struct Case {
    const char* name;
    std::function<void(ConnectorFixture&, vpn::Issued&)> arrange;
    vpn::Failure expected;
    bool blocked;
  };
  const vpn::Error platform = vpn::Error::Platform{"refused"};
  const std::vector<Case> cases = {
      {"another VPN app ends the phase at once without block",
       [](ConnectorFixture& f, vpn::Issued&) {
         f.host.refuse.insert_or_assign(server_of(1), vpn::Error::AnotherVpn{});
       },
       {vpn::Error::AnotherVpn{}, std::nullopt, std::nullopt},
       false},
      {"a refused block gives the block's error without texts",
       [&](ConnectorFixture& f, vpn::Issued&) { f.host.block_failure = platform; },
       {platform, std::nullopt, std::nullopt},
       true},
      {"steps that cannot be made block and give the error without texts",
       [](ConnectorFixture&, vpn::Issued& issued) { issued.offer.endpoints.clear(); },
       {vpn::Error::NoEndpoint{}, std::nullopt, std::nullopt},
       true},
      {"the bridge refusing leaves the descriptor and is a WireGuard text",
       [](ConnectorFixture& f, vpn::Issued& issued) {
         issued.offer.endpoints.resize(1);
         f.engine->start_failure = vpn::Error::Tunnel{tunnel::Error::DidNotStart{"no"}};
       },
       {vpn::Error::Tunnel{tunnel::Error::DidNotStart{"no"}},
        vpn::Error(vpn::Error::Tunnel{tunnel::Error::DidNotStart{"no"}}).text(), std::nullopt},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    host.refuse.clear();
    host.block_failure.reset();
    engine->start_failure.reset();
    auto issued = wireguard_issued(2);
    c.arrange(*this, issued);

    const auto result = try_endpoints(issued, kWireGuard);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, c.expected.error);
    EXPECT_EQ(result.error().wireguard, c.expected.wireguard);
    EXPECT_EQ(result.error().others, c.expected.others);
    EXPECT_EQ(events_named("block").size(), c.blocked ? 1u : 0u);
    // Every tunnel started is off by the end.
    EXPECT_EQ(events_named("start").size(), events_named("off").size());
  }
}

TEST_F(ConnectorSteps, AStealthPhaseWithoutTesslineBlocksAndGivesNoStealth) {
  const auto result = try_endpoints(wireguard_issued(2), {K::Stealth, 1});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, vpn::Error(vpn::Error::NoStealth{}));
  EXPECT_EQ(result.error().wireguard, std::nullopt);
  EXPECT_EQ(result.error().others, std::nullopt);
  EXPECT_THAT(events.list(), ElementsAre("block"));
}

TEST_F(ConnectorSteps, CancellingDuringTheHandshakeBlocksThenGivesCancelledWithoutWireGuardText) {
  std::optional<PhaseResult> result;
  base::CancelSource cancel;
  asio::co_spawn(context,
                 connector.try_endpoints(host, cancel.token(), wireguard_issued(2), kWireGuard),
                 [&](std::exception_ptr, PhaseResult r) { result.emplace(std::move(r)); });
  settle();
  clock.advance(9s, context);  // the first step times out
  settle();
  ASSERT_THAT(events_named("start"), ElementsAre("start " + server_of(0), "start " + server_of(1)));

  cancel.cancel();
  settle();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().error, vpn::Error(vpn::Error::Cancelled{}));
  EXPECT_EQ(result->error().wireguard, std::nullopt);
  EXPECT_EQ(result->error().others, std::nullopt);
  const auto list = events.list();
  EXPECT_EQ(list.back(), "off " + server_of(1));
  EXPECT_EQ(list[list.size() - 2], "block");
}

TEST_F(ConnectorSteps, TesslineStepCarriesWireGuardOverTheLocalClient) {
  auto issued = issued_of({wireguard_endpoint(0, {stealth_transport("203.0.113.5:443")})});
  engine->answering = {"127.0.0.1:40000"};

  const auto result = try_endpoints(issued, {K::Stealth, 1});

  ASSERT_TRUE(result.has_value()) << result.error().error.text();
  EXPECT_THAT(events.list(), ElementsAre("carry 203.0.113.5:443", "establish 127.0.0.1:40000",
                                         "start 127.0.0.1:40000"));
  TunConnection& connection = tun(*result);
  EXPECT_EQ(connection.transport(),
            ipc::TransportInfo(ipc::transport_info::Stealth{ipc::StealthReason::WireGuardBlocked}));
  EXPECT_TRUE(connection.stealth_running());
  EXPECT_TRUE(connection.protocol_running());
  events.clear();

  connection.close();
  EXPECT_THAT(events.list(), ElementsAre("off 127.0.0.1:40000", "client dropped"));
}

TEST_F(ConnectorSteps, TesslineFailuresAreOthersTexts) {
  struct Case {
    const char* name;
    std::string address;
    std::optional<vpn::Error> carry_failure;
    vpn::Error expected;
  };
  const std::vector<Case> cases = {
      {"an address that is not an IP address and port", "tessline.example:443", std::nullopt,
       vpn::Error::InvalidField{"address", "tessline.example:443"}},
      {"the client does not start", "203.0.113.5:443",
       vpn::Error::Stealth{vpn::StealthError{"timed out"}},
       vpn::Error::Stealth{vpn::StealthError{"timed out"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->carry_failure = c.carry_failure;
    const auto result = try_endpoints(
        issued_of({wireguard_endpoint(0, {stealth_transport(c.address)})}), {K::ChosenStealth, 0});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, c.expected);
    EXPECT_EQ(result.error().wireguard, std::nullopt);
    EXPECT_EQ(result.error().others, c.expected.text());
  }
  EXPECT_EQ(vpn::Error(vpn::Error::InvalidField{"address", "tessline.example:443"}).text(),
            "the middleware returned an invalid address: tessline.example:443");
}

class ConnectorOpenVpnSteps : public ConnectorFixture {
 protected:
  ConnectorOpenVpnSteps() : protocol(std::make_shared<FakeProtocolEngine>(events)) {
    connector.with_protocol_engines({.openvpn = protocol, .ikev2 = nullptr});
  }

  static vpn::Issued openvpn_issued(std::size_t count) {
    std::vector<api::EndpointV2> endpoints;
    for (std::size_t i = 0; i < count; ++i) {
      endpoints.push_back(wireguard_endpoint(i, {openvpn_transport(i)}));
    }
    return issued_of(std::move(endpoints), "lease-1");
  }

  std::shared_ptr<FakeProtocolEngine> protocol;
};

TEST_F(ConnectorOpenVpnSteps, EveryEndpointIsTriedAndAMissingUtunFailsTheStep) {
  protocol->reports_tun = false;
  base::log::Capture log;
  const auto result = try_endpoints(openvpn_issued(6), kOpenVpnUdp);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(events_named("openvpn").size(), 6u);
  const vpn::Error no_utun = vpn::Error::Setup{"the engine reported no utun interface"};
  EXPECT_EQ(result.error().error, no_utun);
  EXPECT_EQ(result.error().wireguard, std::nullopt);
  EXPECT_EQ(result.error().others, no_utun.text());
  EXPECT_EQ(events.list().back(), "block");
  // The log names the OpenVPN server of each step, not the endpoint's WireGuard server.
  EXPECT_TRUE(log.contains(base::log::Level::info, kConnectorLogTarget,
                           "step 6/6: OpenVPN on 198.51.100.6:1194"));
  EXPECT_TRUE(log.contains(base::log::Level::warn, kConnectorLogTarget,
                           "198.51.100.6:1194: " + no_utun.text()));
}

TEST_F(ConnectorOpenVpnSteps, AStartOverItsBudgetTimesOut) {
  protocol->hangs = true;
  const auto started = clock.now();
  const auto result = try_endpoints(openvpn_issued(1), kOpenVpnUdp);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, vpn::Error(vpn::Error::Setup{"protocol attempt timed out"}));
  EXPECT_EQ(clock.now() - started, 10s);
}

TEST_F(ConnectorOpenVpnSteps, AConnectedTunnelGivesAConnectionWithItsOwnAddress) {
  const auto result = try_endpoints(openvpn_issued(2), kOpenVpnUdp);

  ASSERT_TRUE(result.has_value()) << result.error().error.text();
  TunConnection& connection = tun(*result);
  EXPECT_THAT(events.list(), ElementsAre("openvpn udp 1194"));
  EXPECT_FALSE(connection.wireguard());
  EXPECT_EQ(connection.transport(), ipc::TransportInfo(ipc::transport_info::OpenVpn{}));
  EXPECT_EQ(connection.transport_code(), kTransportProtocolEngine);
  EXPECT_EQ(connection.issued().offer.endpoints[0].endpoint.internal_ip, "10.8.0.2");
  // The connected state shows the OpenVPN server, not the endpoint's WireGuard one; the issued
  // offer, which later attempts reuse, keeps the WireGuard endpoint.
  EXPECT_EQ(connection.server_endpoint(), "198.51.100.1:1194");
  EXPECT_EQ(connection_info(connection, {}, 0).server_endpoint, "198.51.100.1:1194");
  EXPECT_EQ(connection.issued().offer.endpoints[0].endpoint.server_endpoint, "198.51.100.1:51820");
  EXPECT_EQ(connection.probe().source.to_string(), "10.8.0.2");
  EXPECT_EQ(connection.probe().destination.to_string(), "10.64.0.1");
  EXPECT_EQ(connection.health().value, 11u);
  EXPECT_EQ(connection.stats().value().rx_bytes, 11u);
  EXPECT_TRUE(connection.protocol_running());
  EXPECT_EQ(connection.ping(1s), vpn::Result<bool>(true));
  EXPECT_THAT(engine->pinged_open, ElementsAre(true));

  connection.close();
  EXPECT_EQ(connection.stats().error(), vpn::Error(vpn::Error::Setup{"the tunnel is closed"}));
  EXPECT_THAT(events_named("bump"), IsEmpty());
}

}  // namespace
}  // namespace qv::vpn_core::testing
