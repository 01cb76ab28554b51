#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/vpn/offer.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;
using K = PolicyKind;
using Transport = api::Transport;

api::EndpointV2 endpoint(std::string id, std::vector<Transport> transports) {
  api::EndpointV2 out;
  out.endpoint.endpoint_id = std::move(id);
  out.transports = std::move(transports);
  return out;
}

Transport wireguard() {
  return {Transport::WireGuard{}};
}
Transport openvpn(std::vector<std::uint16_t> udp, std::vector<std::uint16_t> tcp) {
  Transport::OpenVpn openvpn;
  openvpn.udp_ports = std::move(udp);
  openvpn.tcp_ports = std::move(tcp);
  return {openvpn};
}
Transport ikev2() {
  return {Transport::Ikev2{}};
}
Transport stealth(std::string address) {
  return {api::StealthTransport{std::move(address), "h", "/", "t"}};
}

Offer offer_of(std::vector<api::EndpointV2> endpoints, Api api = Api::V2) {
  Offer offer;
  offer.endpoints = std::move(endpoints);
  offer.api = api;
  return offer;
}

Offer wireguard_offer(std::size_t count, Api api = Api::V2) {
  std::vector<api::EndpointV2> endpoints;
  for (std::size_t i = 0; i < count; ++i)
    endpoints.push_back(endpoint(std::to_string(i), {wireguard()}));
  return offer_of(std::move(endpoints), api);
}

std::vector<std::size_t> visited(const std::vector<OfferStep>& steps) {
  std::vector<std::size_t> out;
  for (const auto& step : steps) {
    std::visit([&out](const auto& s) { out.push_back(s.endpoint); }, step.value);
  }
  return out;
}

std::vector<std::chrono::milliseconds> budgets(const std::vector<OfferStep>& steps) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& step : steps) out.push_back(std::get<OfferStep::WireGuard>(step.value).budget);
  return out;
}

// The (port, tcp) pairs of engine steps.
std::vector<std::pair<std::optional<std::uint16_t>, bool>> ports(
    const std::vector<OfferStep>& steps) {
  std::vector<std::pair<std::optional<std::uint16_t>, bool>> out;
  for (const auto& step : steps) {
    const auto& engine = std::get<OfferStep::Engine>(step.value);
    EXPECT_EQ(engine.budget, 10s);
    out.emplace_back(engine.port, engine.tcp);
  }
  return out;
}

TEST(OfferStepsTest, RotatesOverTheFirstEndpointsUpToTheLimit) {
  const Offer offer = wireguard_offer(3);
  struct Case {
    std::size_t start;
    std::optional<std::size_t> limit;
    std::vector<std::size_t> visited;
  };
  const Case cases[] = {
      {4, 10, {1, 2, 0}}, {4, 2, {0, 1}}, {0, std::nullopt, {0, 1, 2}},
      {2, 3, {2, 0, 1}},  {5, 1, {0}},    {7, 2, {1, 0}},
  };
  for (const auto& c : cases) {
    const auto steps = offer.steps({K::WireGuard}, c.start, c.limit);
    ASSERT_TRUE(steps.has_value());
    EXPECT_EQ(visited(*steps), c.visited) << "start " << c.start;
  }
}

TEST(OfferStepsTest, NoEndpointToVisit) {
  EXPECT_EQ(wireguard_offer(0).steps({K::WireGuard}, 0, 4).error(), Error(Error::NoEndpoint{}));
  EXPECT_EQ(wireguard_offer(3).steps({K::WireGuard}, 0, 0).error(), Error(Error::NoEndpoint{}));
  EXPECT_EQ(wireguard_offer(0).steps({K::ChosenOpenVpn}, 0, std::nullopt).error(),
            Error(Error::NoEndpoint{}));
}

TEST(OfferStepsTest, WireGuardBudgets) {
  using Budgets = std::vector<std::chrono::milliseconds>;
  struct Case {
    TransportPolicy phase;
    Api api;
    Budgets budgets;
  };
  const Case cases[] = {
      {{K::ChosenWireGuard}, Api::V2, {8s, 8s, 30s}},
      {{K::ChosenWireGuard}, Api::V1, {30s, 30s, 30s}},
      {{K::WireGuard}, Api::V2, {8s, 8s, 8s}},
      {{K::WireGuard}, Api::V1, {30s, 30s, 30s}},
      {{K::WireGuardLast}, Api::V2, {30s, 30s, 30s}},
      // A version-1 offer runs every WireGuard-like kind as a chosen WireGuard run.
      {{K::Automatic}, Api::V1, {30s, 30s, 30s}},
      {{K::AutomaticRemembered}, Api::V1, {30s, 30s, 30s}},
  };
  for (const auto& c : cases) {
    const auto steps = wireguard_offer(3, c.api).steps(c.phase, 1, 4);
    ASSERT_TRUE(steps.has_value()) << int(c.phase.kind);
    EXPECT_EQ(budgets(*steps), c.budgets) << int(c.phase.kind) << " " << api_name(c.api);
  }
  // A WireGuard step is made whatever transports the endpoint lists.
  const Offer openvpn_only = offer_of({endpoint("a", {openvpn({1194}, {})})});
  EXPECT_EQ(openvpn_only.steps({K::WireGuard}, 0, 4)->size(), 1u);
}

TEST(OfferStepsTest, OpenVpnPortsByKind) {
  using Ports = std::vector<std::pair<std::optional<std::uint16_t>, bool>>;
  const Offer offer = offer_of({endpoint("a", {wireguard(), openvpn({1194}, {443, 1194})})});
  struct Case {
    TransportPolicy phase;
    Ports ports;
  };
  const Case cases[] = {
      {{K::OpenVpnUdp}, {{1194, false}}},
      {{K::OpenVpnTcp}, {{1194, true}}},
      {{K::OpenVpnTcp443}, {{443, true}}},
      {{K::ChosenOpenVpn, 0}, {{1194, false}, {443, true}, {1194, true}}},
      {{K::ChosenOpenVpn, 1}, {{1194, false}}},
      {{K::ChosenOpenVpn, 2}, {{443, true}, {1194, true}}},
  };
  for (const auto& c : cases) {
    const auto steps = offer.steps(c.phase, 0, std::nullopt);
    ASSERT_TRUE(steps.has_value()) << int(c.phase.kind);
    EXPECT_EQ(ports(*steps), c.ports) << int(c.phase.kind) << "/" << int(c.phase.payload);
    for (const auto& step : *steps) {
      EXPECT_EQ(std::get<OfferStep::Engine>(step.value).transport,
                &offer.endpoints[0].transports[1]);
    }
  }
}

TEST(OfferStepsTest, EngineStepsFollowEndpointsThenTransportsInOrder) {
  const Offer offer = offer_of({
      endpoint("a", {openvpn({1}, {2}), ikev2(), openvpn({3}, {})}),
      endpoint("b", {ikev2(), openvpn({4}, {})}),
  });
  const auto openvpn_steps = offer.steps({K::ChosenOpenVpn, 0}, 1, std::nullopt);
  ASSERT_TRUE(openvpn_steps.has_value());
  EXPECT_EQ(visited(*openvpn_steps), (std::vector<std::size_t>{1, 0, 0, 0}));
  using Ports = std::vector<std::pair<std::optional<std::uint16_t>, bool>>;
  EXPECT_EQ(ports(*openvpn_steps), (Ports{{4, false}, {1, false}, {2, true}, {3, false}}));

  const auto ikev2_steps = offer.steps({K::Ikev2}, 0, std::nullopt);
  ASSERT_TRUE(ikev2_steps.has_value());
  EXPECT_EQ(ports(*ikev2_steps), (Ports{{std::nullopt, false}, {std::nullopt, false}}));
  EXPECT_EQ(std::get<OfferStep::Engine>((*ikev2_steps)[1].value).transport,
            &offer.endpoints[1].transports[0]);
}

TEST(OfferStepsTest, AnEngineKindWithoutAMatchingTransportHasNoEndpoint) {
  const Offer wireguard_only = wireguard_offer(2);
  const Offer udp_only = offer_of({endpoint("a", {openvpn({1194}, {})})});
  EXPECT_EQ(wireguard_only.steps({K::ChosenOpenVpn}, 0, std::nullopt).error(),
            Error(Error::NoEndpoint{}));
  EXPECT_EQ(udp_only.steps({K::OpenVpnTcp443}, 0, std::nullopt).error(),
            Error(Error::NoEndpoint{}));
  EXPECT_EQ(udp_only.steps({K::Ikev2}, 0, std::nullopt).error(), Error(Error::NoEndpoint{}));
  // The V1 fall-back offer of a chosen OpenVPN run has only WireGuard endpoints.
  EXPECT_EQ(wireguard_offer(1, Api::V1).steps({K::ChosenOpenVpn}, 0, std::nullopt).error(),
            Error(Error::NoEndpoint{}));
}

TEST(OfferStepsTest, StealthStepsTakeTheFirstStealthTransport) {
  const Offer offer = offer_of({
      endpoint("a", {wireguard()}),
      endpoint("b", {wireguard(), stealth("first"), stealth("second")}),
      endpoint("c", {openvpn({1194}, {})}),
  });
  const auto steps = offer.steps({K::Stealth, 1}, 0, 4);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 1u);
  const auto& step = std::get<OfferStep::Stealth>((*steps)[0].value);
  EXPECT_EQ(step.endpoint, 1u);
  EXPECT_EQ(step.transport->address, "first");
  EXPECT_EQ(step.reason, 1);

  EXPECT_EQ(std::get<OfferStep::Stealth>(offer.steps({K::Stealth, 2}, 0, 4)->at(0).value).reason,
            2);
  EXPECT_EQ(
      std::get<OfferStep::Stealth>(offer.steps({K::ChosenStealth, 2}, 0, 4)->at(0).value).reason,
      0);
}

TEST(OfferStepsTest, OtherEmptyListsHaveNoStealth) {
  EXPECT_EQ(wireguard_offer(2).steps({K::Stealth, 1}, 0, 4).error(), Error(Error::NoStealth{}));
  EXPECT_EQ(wireguard_offer(2).steps({K::ChosenStealth}, 0, 4).error(), Error(Error::NoStealth{}));
  EXPECT_EQ(wireguard_offer(2, Api::V1).steps({K::ChosenStealth}, 0, 4).error(),
            Error(Error::NoStealth{}));
  // The automatic kinds are never a phase; on a version-2 offer they give no step.
  EXPECT_EQ(wireguard_offer(2).steps({K::Automatic}, 0, 4).error(), Error(Error::NoStealth{}));
}

}  // namespace
}  // namespace qv::vpn
