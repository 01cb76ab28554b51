#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::vpn_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using K = vpn::PolicyKind;

api::ConnectResponseV2 answer(std::string public_key, std::size_t endpoints) {
  api::ConnectResponseV2 response;
  response.public_key = std::move(public_key);
  for (std::size_t i = 0; i < endpoints; ++i) {
    response.endpoints.push_back(wireguard_endpoint(i, {wireguard_transport()}));
  }
  return response;
}

class ConnectorPhase : public ConnectorFixture {
 protected:
  PhaseResult connect(std::optional<vpn::Issued> old) {
    api::ConnectRequest request;
    request.location = "de";
    return run(connector.connect_phase(host, {}, "token", request, kWireGuard, std::move(old)));
  }

  static vpn::Issued old_peer(std::string key, std::optional<std::string> lease) {
    auto issued = wireguard_issued(1);
    issued.offer.public_key = std::move(key);
    issued.offer.lease_id = std::move(lease);
    return issued;
  }
};

TEST_F(ConnectorPhase, AnOldPeerIsReleasedBeforeTheFirstStepOnlyWhenTheOfferDiffers) {
  struct Case {
    const char* name;
    std::optional<vpn::Issued> old;
    std::vector<std::string> releases;
  };
  const std::vector<Case> cases = {
      {"no old peer", std::nullopt, {}},
      {"the same key, no lease on either side", old_peer("K1", std::nullopt), {}},
      {"another key", old_peer("K0", std::nullopt), {"disconnect_v2 K0 de"}},
      {"the same key with a lease", old_peer("K1", "L0"), {"disconnect_lease_v2 L0 de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    api->offers = {answer("K1", 1)};
    engine->answering = {server_of(0)};

    const auto result = connect(c.old);

    ASSERT_TRUE(result.has_value()) << result.error().error.text();
    std::vector<std::string> expected = {"connect_v2"};
    expected.insert(expected.end(), c.releases.begin(), c.releases.end());
    expected.push_back("establish " + server_of(0));
    expected.push_back("start " + server_of(0));
    EXPECT_EQ(events.list(), expected);
    EXPECT_EQ((*result)->issued().offer.public_key, "K1");
    EXPECT_EQ((*result)->issued().start, 0u);
  }
}

TEST_F(ConnectorPhase, AFailedPhaseReleasesTheNewPeerAfterTheBlock) {
  api->offers = {answer("K1", 1)};

  const auto result = connect(std::nullopt);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().error.is<vpn::Error::NoHandshake>());
  EXPECT_THAT(events.list(),
              ElementsAre("connect_v2", "establish " + server_of(0), "start " + server_of(0),
                          "block", "off " + server_of(0), "disconnect_v2 K1 de"));
}

TEST_F(ConnectorPhase, AFailedOfferGivesItsErrorWithoutTextsNorReleaseNorBlock) {
  const auto result = connect(old_peer("K0", std::nullopt));

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().error.is<vpn::Error::Middleware>()) << result.error().error.text();
  EXPECT_EQ(result.error().wireguard, std::nullopt);
  EXPECT_EQ(result.error().others, std::nullopt);
  EXPECT_THAT(events_named("disconnect"), IsEmpty());
  EXPECT_THAT(events_named("block"), IsEmpty());
}

TEST_F(ConnectorPhase, ReleaseChoosesTheCallByLeaseThenApiVersion) {
  struct Case {
    std::optional<std::string> lease;
    vpn::Api version;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"L1", vpn::Api::V2, "disconnect_lease_v2 L1 de"},
      {"L1", vpn::Api::V1, "disconnect_lease_v2 L1 de"},
      {std::nullopt, vpn::Api::V2, "disconnect_v2 peer-key de"},
      {std::nullopt, vpn::Api::V1, "disconnect peer-key de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    events.clear();
    connector.leases().remember(api::Protocol::OpenVpn, "L1");

    const auto released = run(connector.release_issued("token", issued_of({}, c.lease, c.version)));

    EXPECT_TRUE(released.has_value());
    EXPECT_THAT(events.list(), ElementsAre(c.call));
    // A released lease is forgotten; other leases stay.
    EXPECT_EQ(connector.leases().held(api::Protocol::OpenVpn).empty(), c.lease.has_value());
  }
}

TEST_F(ConnectorPhase, AFailedReleaseKeepsTheLeaseAndIsLoggedWhenQuiet) {
  const api::ApiError refused = api::ApiError::RequestFailed{"offline"};
  api->release_failure = refused;
  connector.leases().remember(api::Protocol::OpenVpn, "L1");

  const auto released = run(connector.release_issued("token", issued_of({}, "L1")));
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error(), vpn::Error(vpn::Error::Middleware{refused}));
  EXPECT_THAT(connector.leases().held(api::Protocol::OpenVpn), ElementsAre("L1"));

  base::log::Capture log;
  std::optional<bool> done;
  asio::co_spawn(context, connector.release_quietly("token", issued_of({}, "L1")),
                 [&](std::exception_ptr) { done = true; });
  settle();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(log.contains(
      base::log::Level::warn, kConnectorLogTarget,
      "releasing the peer failed: " + vpn::Error(vpn::Error::Middleware{refused}).text()));
}

}  // namespace
}  // namespace qv::vpn_core::testing
