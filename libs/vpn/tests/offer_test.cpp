#include "qv/vpn/offer.hpp"

#include <gtest/gtest.h>

#include "qv/vpn/issued.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kOfferPrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

api::ConnectResponse v1_answer() {
  api::ConnectResponse answer;
  answer.private_key = std::string(kOfferPrivateKey);
  answer.public_key = "client-public";
  answer.connect_attempt_id = "attempt-1";
  for (const char* id : {"a", "b"}) {
    api::Endpoint endpoint;
    endpoint.endpoint_id = id;
    endpoint.server_public_key = "server-public";
    answer.endpoints.push_back(endpoint);
  }
  return answer;
}

TEST(OfferTest, FromAVersionOneAnswer) {
  const auto answer = v1_answer();
  const Offer offer = Offer::from(answer);
  EXPECT_EQ(offer.private_key.view(), kOfferPrivateKey);
  EXPECT_EQ(offer.public_key, "client-public");
  EXPECT_EQ(offer.connect_attempt_id, "attempt-1");
  EXPECT_EQ(offer.lease_id, std::nullopt);
  EXPECT_EQ(offer.api, Api::V1);
  ASSERT_EQ(offer.endpoints.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(offer.endpoints[i].endpoint, answer.endpoints[i]);
    EXPECT_EQ(offer.endpoints[i].transports,
              std::vector<api::Transport>{api::Transport{api::Transport::WireGuard{}}});
  }
}

TEST(OfferTest, OnlyVersionOneOffersAreReused) {
  Offer offer = Offer::from(v1_answer());
  EXPECT_TRUE(offer.can_reuse());
  offer.api = Api::V2;
  EXPECT_FALSE(offer.can_reuse());
  offer.lease_id = "lease-1";
  EXPECT_FALSE(offer.can_reuse());
}

TEST(OfferTest, PeerToRelease) {
  Offer offer = Offer::from(v1_answer());
  EXPECT_EQ(offer.peer("se-sto"),
            (PeerToRelease{"client-public", "se-sto", std::nullopt, Api::V1}));
  offer.api = Api::V2;
  offer.lease_id = "lease-1";
  EXPECT_EQ(offer.peer("de-fra"), (PeerToRelease{"client-public", "de-fra", "lease-1", Api::V2}));
}

TEST(OfferTest, DebugTextNamesEndpointsAndApiButNoKey) {
  Offer offer = Offer::from(v1_answer());
  offer.endpoints.resize(1);
  const std::string text = offer.debug_text();
  EXPECT_TRUE(text.starts_with("Offer { endpoints: [EndpointV2")) << text;
  EXPECT_TRUE(text.ends_with("], api: V1, .. }")) << text;
  EXPECT_EQ(text.find(kOfferPrivateKey), std::string::npos);
  EXPECT_EQ(text.find("client-public"), std::string::npos);
  EXPECT_EQ(text.find("server-public"), std::string::npos);
  EXPECT_EQ(api_name(Api::V2), "V2");
}

TEST(IssuedTest, ServesTheSameLocationAndFilters) {
  const api::ConnectRequest request{"se-sto", true, false, true};
  const Issued issued{request, Offer::from(v1_answer()), 3};
  EXPECT_TRUE(issued.serves(request));
  const api::ConnectRequest others[] = {
      {"se-sto ", true, false, true}, {"SE-STO", true, false, true},
      {"se-sto", false, false, true}, {"se-sto", true, true, true},
      {"se-sto", true, false, false},
  };
  for (const auto& other : others) EXPECT_FALSE(issued.serves(other)) << other.location;
}

}  // namespace
}  // namespace qv::vpn
