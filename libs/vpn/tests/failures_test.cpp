#include "qv/vpn/failures.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::vpn {
namespace {

using K = PolicyKind;

const TransportPolicy kWireGuard{K::WireGuard};
const TransportPolicy kOpenVpnUdp{K::OpenVpnUdp};
const TransportPolicy kOpenVpnTcp{K::OpenVpnTcp};
const TransportPolicy kStealth{K::Stealth, 1};
const TransportPolicy kOpenVpnTcp443{K::OpenVpnTcp443};

Error no_handshake() {
  return Error::NoHandshake{"203.0.113.5:51820", std::chrono::seconds(8)};
}
Error http(std::uint16_t status) {
  return Error::Middleware{api::ApiError::http(status, "x")};
}

TEST(AutomaticFailuresTest, CollectsTheTextsOfEveryPhaseIntoAllFailed) {
  AutomaticFailures run;
  EXPECT_EQ(run.phase_failed(kWireGuard, {no_handshake(), "W", std::nullopt}), std::nullopt);
  EXPECT_EQ(run.phase_failed(kOpenVpnUdp, {Error::Setup{"a"}, std::nullopt, "A"}), std::nullopt);
  EXPECT_EQ(run.phase_failed(kOpenVpnTcp, {Error::NoEndpoint{}, std::nullopt, std::nullopt}),
            std::nullopt);
  EXPECT_EQ(run.phase_failed(kStealth, {Error::NoStealth{}, std::nullopt, std::nullopt}),
            std::nullopt);
  EXPECT_EQ(run.phase_failed(kOpenVpnTcp443, {Error::Setup{"b"}, std::nullopt, "B"}), std::nullopt);
  const Error final = run.finish();
  EXPECT_EQ(final, (Error::AllFailed{"W", "OpenVPN UDP: A; OpenVPN TCP 443: B"}));
  EXPECT_EQ(final.text(),
            "no protocol connected. WireGuard: W. Others: OpenVPN UDP: A; OpenVPN TCP 443: B");
  // The collection was taken: a second finish starts from nothing.
  EXPECT_EQ(run.finish(), Error(Error::NoEndpoint{}));
}

TEST(AutomaticFailuresTest, FatalErrorsEndTheRunAndLeaveTheCollectionAlone) {
  for (const Error& fatal : {http(400), http(401), http(403), Error(Error::Cancelled{})}) {
    AutomaticFailures run;
    ASSERT_EQ(run.phase_failed(kWireGuard, {no_handshake(), "W", std::nullopt}), std::nullopt);
    ASSERT_EQ(run.phase_failed(kOpenVpnUdp, {Error::Setup{"a"}, std::nullopt, "A"}), std::nullopt);
    EXPECT_EQ(run.phase_failed(kOpenVpnTcp, {fatal, "W2", "A2"}), fatal) << fatal.text();
    EXPECT_EQ(run.finish(), (Error::AllFailed{"W", "OpenVPN UDP: A"})) << fatal.text();
  }
}

TEST(AutomaticFailuresTest, PhasesWithoutTexts) {
  struct Case {
    const char* name;
    Error error;
    bool goes_on;
  };
  const Case cases[] = {
      {"no stealth is skipped", Error::NoStealth{}, true},
      {"no endpoint is skipped", Error::NoEndpoint{}, true},
      {"requires v2 is skipped", Error::RequiresV2{"OpenVPN"}, true},
      {"no network ends the run", Error::NoNetwork{}, false},
      {"404 is continuable but ends a phase that tried nothing", http(404), false},
      {"500 likewise", http(500), false},
  };
  for (const auto& c : cases) {
    AutomaticFailures run;
    const auto ended = run.phase_failed(kOpenVpnUdp, {c.error, std::nullopt, std::nullopt});
    if (c.goes_on) {
      EXPECT_EQ(ended, std::nullopt) << c.name;
      EXPECT_EQ(run.finish().text(), "the middleware returned no endpoint") << c.name;
    } else {
      EXPECT_EQ(ended, c.error) << c.name;
    }
  }
}

TEST(AutomaticFailuresTest, AnUntriedFailureEndsWithWhatWasCollected) {
  AutomaticFailures run;
  ASSERT_EQ(run.phase_failed(kWireGuard, {no_handshake(), "W", std::nullopt}), std::nullopt);
  ASSERT_EQ(run.phase_failed(kOpenVpnUdp, {Error::Setup{"a"}, std::nullopt, "A"}), std::nullopt);
  EXPECT_EQ(run.phase_failed(kOpenVpnTcp, {Error::NoNetwork{}, std::nullopt, std::nullopt}),
            (Error::AllFailed{"W", "OpenVPN UDP: A"}));
  EXPECT_EQ(run.finish(), Error(Error::NoEndpoint{}));

  AutomaticFailures only_wireguard;
  ASSERT_EQ(only_wireguard.phase_failed(kWireGuard, {no_handshake(), "W", std::nullopt}),
            std::nullopt);
  EXPECT_EQ(
      only_wireguard.phase_failed(kOpenVpnTcp, {Error::NoNetwork{}, std::nullopt, std::nullopt}),
      Error(Error::NoNetwork{}));
}

TEST(AutomaticFailuresTest, ContinuableMiddlewareErrorsWithTextsGoOn) {
  AutomaticFailures run;
  EXPECT_EQ(run.phase_failed(kWireGuard, {http(404), "W", std::nullopt}), std::nullopt);
  EXPECT_EQ(run.phase_failed(kOpenVpnUdp, {http(500), std::nullopt, "A"}), std::nullopt);
  EXPECT_EQ(run.finish(), (Error::AllFailed{"W", "OpenVPN UDP: A"}));
}

TEST(FailureTest, IntoErrorNeedsBothTexts) {
  const Error error = no_handshake();
  EXPECT_EQ((Failure{error, "W", std::nullopt}.into_error()), error);
  EXPECT_EQ((Failure{error, std::nullopt, "A"}.into_error()), error);
  EXPECT_EQ((Failure{error, std::nullopt, std::nullopt}.into_error()), error);
  EXPECT_EQ((Failure{error, "W", "A"}.into_error()), (Error::AllFailed{"W", "A"}));
  EXPECT_EQ((Failure{Error::Cancelled{}, "W", "A"}.into_error()), Error(Error::Cancelled{}));
}

TEST(AutomaticFailuresTest, TheLastWireGuardTextAndErrorAreKept) {
  AutomaticFailures run;
  ASSERT_EQ(run.phase_failed(kWireGuard, {no_handshake(), "W1", std::nullopt}), std::nullopt);
  ASSERT_EQ(run.phase_failed(kStealth, {Error::Setup{"s"}, "W2", std::nullopt}), std::nullopt);
  // Only a WireGuard text: the kept error is the last one.
  EXPECT_EQ(run.finish(), Error(Error::Setup{"s"}));

  AutomaticFailures again;
  ASSERT_EQ(again.phase_failed(kWireGuard, {no_handshake(), "W1", std::nullopt}), std::nullopt);
  ASSERT_EQ(again.phase_failed(kStealth, {Error::Setup{"s"}, "W2", "T"}), std::nullopt);
  EXPECT_EQ(again.finish(), (Error::AllFailed{"W2", "Tessline: T"}));
}

}  // namespace
}  // namespace qv::vpn
