/*
 * Checks which peer changes VpnApi passes on to the WireGuard server behind it. The tests call the
 * API directly, without HTTP, and a recording sink stands in for the server, keeping each call as
 * one line of text. Setting the sink's refuse flag makes the later calls fail, which shows how the
 * API answers when the server rejects a change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../src/vpn/vpn_api.hpp"

namespace qv::local_service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a server was told, one entry a call: "set <key> <ips>", "remove <key>", "replace <n>".
class RecordingSink final : public PeerSink {
 public:
  Result<void, std::string> set_peer(const ServerPeer& peer) override {
    std::string ips;
    for (const auto& ip : peer.allowed_ips) ips += (ips.empty() ? "" : ",") + ip;
    return record("set " + peer.public_key + " " + ips);
  }
  Result<void, std::string> remove_peer(const std::string& public_key) override {
    return record("remove " + public_key);
  }
  // Writes a space and the key for each peer: keys a and b give "replace a b", and an empty list
  // gives just "replace".
  Result<void, std::string> replace_peers(const std::vector<ServerPeer>& peers) override {
    std::string keys;
    for (const auto& peer : peers) keys += " " + peer.public_key;
    return record("replace" + keys);
  }

  std::vector<std::string> calls;
  bool refuse = false;

 private:
  // The call is noted before the refusal is decided, so refused calls appear in the list as well.
  Result<void, std::string> record(std::string call) {
    calls.push_back(std::move(call));
    if (refuse) return unexpected(std::string("no such interface"));
    return {};
  }
};

// Builds a fresh API for each test. The CA is declared before the API, so it is destroyed after
// it.
class PeerSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCa::make("sink test CA");
    ASSERT_TRUE(ca.has_value()) << ca.error();
    ca_ = std::make_unique<TestCa>(std::move(*ca));
    auto key = make_wireguard_key_pair();
    ASSERT_TRUE(key.has_value());
    auto tickets = StealthTickets::make();
    ASSERT_TRUE(tickets.has_value()) << tickets.error();
    // One default location is offered; the tests reach it under the name "local".
    api_ = std::make_unique<VpnApi>(*ca_, std::move(*key), std::move(*tickets),
                                    std::vector<OfferLocation>{{}});
    api_->set_peer_sink(&sink_);
  }

  ApiAnswer call(const std::string& path, const nlohmann::json& body) {
    return api_->answer({"POST", path, {}, "Bearer token", body.dump()}).value();
  }
  // Connecting names the caller's key client_public_key, while releasing names it public_key.
  ApiAnswer connect(const std::string& key) {
    return call("/v2/vpn/connect", {{"location", "local"}, {"client_public_key", key}});
  }
  ApiAnswer release(const std::string& key) {
    return call("/v2/vpn/disconnect", {{"location", "local"}, {"public_key", key}});
  }

  // Makes a new pair each time and drops the private half, since the API is only told the public
  // key.
  static std::string key() { return make_wireguard_key_pair().value().public_key; }

  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<VpnApi> api_;
  RecordingSink sink_;
};

TEST_F(PeerSinkTest, ConnectsAndReleasesReachTheServerInOrder) {
  const auto a = key();
  const auto b = key();
  EXPECT_EQ(connect(a).status, 200);
  EXPECT_EQ(connect(b).status, 200);
  // Addresses count upwards and are not reused: a gets .2, b gets .3, and a's second connect gets
  // .4. The later release of a still yields a single remove.
  EXPECT_EQ(connect(a).status, 200);  // offered again: new addresses for the same peer
  EXPECT_EQ(release(b).status, 200);
  EXPECT_EQ(release(a).status, 200);
  EXPECT_THAT(sink_.calls, ElementsAre("set " + a + " 10.64.0.2/32,fd00:64::2/128",
                                       "set " + b + " 10.64.0.3/32,fd00:64::3/128",
                                       "set " + a + " 10.64.0.4/32,fd00:64::4/128",  //
                                       "remove " + b, "remove " + a));
}

// The request carries no key, so the API makes the pair itself. The public key in its answer must
// be the one the sink was told, or the client could not reach the server.
TEST_F(PeerSinkTest, VersionOneConnectAddsTheKeyItMade) {
  const auto answer = call("/vpn/connect", {{"location", "local"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto made = nlohmann::json::parse(answer.body).at("public_key").get<std::string>();
  EXPECT_THAT(sink_.calls, ElementsAre("set " + made + " 10.64.0.2/32,fd00:64::2/128"));
}

TEST_F(PeerSinkTest, ARefusedPeerIsNotIssued) {
  sink_.refuse = true;
  const auto a = key();
  const auto answer = connect(a);
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(answer.body, HasSubstr("no such interface"));
  // A peer the server refused must leave no trace among the issued ones, whether the client or the
  // API made the key.
  EXPECT_TRUE(api_->issued().empty());
  EXPECT_EQ(call("/vpn/connect", {{"location", "local"}}).status, 500);
  EXPECT_TRUE(api_->issued().empty());
}

TEST_F(PeerSinkTest, AFailedReleaseIsReportedAsAFailure) {
  const auto a = key();
  ASSERT_EQ(connect(a).status, 200);
  // Refusal starts only after the connect, so that there is a held peer whose removal can fail.
  sink_.refuse = true;
  EXPECT_EQ(release(a).status, 500);
}

TEST_F(PeerSinkTest, PushGivesEveryHeldPeerOnce) {
  const auto a = key();
  const auto b = key();
  ASSERT_EQ(connect(a).status, 200);
  ASSERT_EQ(connect(b).status, 200);
  // An IKEv2 connect succeeds but has no WireGuard peer, so it must not show up in the push.
  ASSERT_EQ(call("/v2/vpn/connect", {{"location", "local"}, {"protocol", "ikev2"}}).status, 200);
  // Drops the lines recorded by the connects, leaving only what push_peers sends.
  sink_.calls.clear();
  ASSERT_TRUE(api_->push_peers().has_value());
  EXPECT_THAT(sink_.calls, ElementsAre("replace " + a + " " + b));
}

}  // namespace
}  // namespace qv::local_service
