#include "qv/vpn/policy.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "qv/vpn/transports.hpp"

namespace qv::vpn {
namespace {

using K = PolicyKind;

TEST(PhasesTest, OrdersTheTransportsOfEachPolicy) {
  struct Case {
    TransportPolicy policy;
    bool openvpn;
    bool ikev2;
    std::vector<TransportPolicy> phases;
  };
  const Case cases[] = {
      // What the attempt runs here: OpenVPN allowed, no IKEv2.
      {{K::Automatic},
       true,
       false,
       {{K::WireGuard}, {K::OpenVpnUdp}, {K::OpenVpnTcp}, {K::Stealth, 1}, {K::OpenVpnTcp443}}},
      {{K::Automatic},
       true,
       true,
       {{K::WireGuard},
        {K::OpenVpnUdp},
        {K::Ikev2},
        {K::OpenVpnTcp},
        {K::Stealth, 1},
        {K::OpenVpnTcp443}}},
      {{K::Automatic}, false, false, {{K::WireGuard}, {K::Stealth, 1}}},
      {{K::Automatic}, false, true, {{K::WireGuard}, {K::Ikev2}, {K::Stealth, 1}}},
      {{K::AutomaticRemembered},
       true,
       true,
       {{K::OpenVpnUdp},
        {K::Ikev2},
        {K::OpenVpnTcp},
        {K::Stealth, 2},
        {K::OpenVpnTcp443},
        {K::WireGuardLast}}},
      {{K::AutomaticRemembered}, false, false, {{K::Stealth, 2}, {K::WireGuardLast}}},
      // Every other kind is its own single phase, payload kept.
      {{K::ChosenOpenVpn, 2}, false, false, {{K::ChosenOpenVpn, 2}}},
      {{K::ChosenWireGuard}, true, true, {{K::ChosenWireGuard}}},
      {{K::ChosenStealth}, true, false, {{K::ChosenStealth}}},
      {{K::Ikev2}, false, false, {{K::Ikev2}}},
      {{K::Stealth, 1}, true, false, {{K::Stealth, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.phases(c.openvpn, c.ikev2), c.phases)
        << "kind " << int(c.policy.kind) << " openvpn " << c.openvpn << " ikev2 " << c.ikev2;
  }
}

TEST(PhasesTest, DisplayNames) {
  const std::pair<K, std::string_view> names[] = {
      {K::Automatic, "Automatic"},       {K::AutomaticRemembered, "Automatic"},
      {K::WireGuard, "WireGuard"},       {K::OpenVpnUdp, "OpenVPN UDP"},
      {K::OpenVpnTcp, "OpenVPN TCP"},    {K::OpenVpnTcp443, "OpenVPN TCP 443"},
      {K::Stealth, "Tessline"},          {K::WireGuardLast, "WireGuard"},
      {K::ChosenOpenVpn, "OpenVPN"},     {K::Ikev2, "IKEv2"},
      {K::ChosenWireGuard, "WireGuard"}, {K::ChosenStealth, "Tessline"},
  };
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(TransportPolicy{kind}.display_name(), name) << int(kind);
  }
}

TEST(FailureTest, PointsAChosenTransportAtAutomaticMode) {
  const Error no_endpoint = Error::NoEndpoint{};
  const Error timeout = Error::NoHandshake{"203.0.113.5:51820", std::chrono::seconds(8)};
  struct Case {
    TransportPolicy policy;
    Error error;
    Error expected;
  };
  const Error unreachable = Error::Middleware{api::ApiError::request_failed("refused")};
  const Case cases[] = {
      {{K::ChosenOpenVpn}, no_endpoint, Error::ProtocolFailed{"OpenVPN", no_endpoint.text()}},
      {{K::Ikev2}, no_endpoint, Error::ProtocolFailed{"IKEv2", no_endpoint.text()}},
      {{K::ChosenWireGuard}, no_endpoint, Error::WireGuardFailed{no_endpoint.text()}},
      {{K::ChosenStealth},
       Error::NoStealth{},
       Error::StealthFailed{Error(Error::NoStealth{}).text()}},
      // Automatic policies and their phases keep the error.
      {{K::Automatic}, no_endpoint, no_endpoint},
      {{K::OpenVpnUdp}, timeout, timeout},
      // Fatal errors and RequiresV2 are never rewritten.
      {{K::ChosenWireGuard}, Error::Cancelled{}, Error::Cancelled{}},
      {{K::ChosenStealth},
       Error::Middleware{api::ApiError::http(403, "Forbidden")},
       Error::Middleware{api::ApiError::http(403, "Forbidden")}},
      {{K::ChosenOpenVpn}, Error::RequiresV2{"OpenVPN"}, Error::RequiresV2{"OpenVPN"}},
      // Causes of their own that any transport meets are kept: the service out of reach or
      // answering an error, a server that does not answer, no network.
      {{K::ChosenWireGuard},
       Error::Middleware{api::ApiError::http(404, "Not Found")},
       Error::Middleware{api::ApiError::http(404, "Not Found")}},
      {{K::ChosenWireGuard}, unreachable, unreachable},
      {{K::ChosenWireGuard}, timeout, timeout},
      {{K::Ikev2}, timeout, timeout},
      {{K::ChosenStealth}, Error::NoNetwork{}, Error::NoNetwork{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.failure(c.error), c.expected) << c.error.text();
  }
  EXPECT_EQ(TransportPolicy{K::ChosenOpenVpn}.failure(no_endpoint).text(),
            "OpenVPN could not connect. Try Automatic in Settings > Connection > Protocol. "
            "the middleware returned no endpoint");
}

TEST(AvailableTransportsTest, ListsWhatTheFlagsAllow) {
  using M = ipc::TransportMode;
  using Options = std::vector<ipc::TransportOption>;
  EXPECT_EQ(available_transports(true, true, false), (Options{{M::Automatic, "Automatic"},
                                                              {M::WireGuard, "WireGuard"},
                                                              {M::Stealth, "Tessline"},
                                                              {M::OpenVpn, "OpenVPN"}}));
  EXPECT_EQ(available_transports(true, true, true).back(),
            (ipc::TransportOption{M::Ikev2, "IKEv2"}));
  EXPECT_EQ(available_transports(true, false, false).size(), 3u);
  EXPECT_EQ(available_transports(false, true, true),
            (Options{{M::Automatic, "Automatic"}, {M::WireGuard, "WireGuard"}}));
}

}  // namespace
}  // namespace qv::vpn
