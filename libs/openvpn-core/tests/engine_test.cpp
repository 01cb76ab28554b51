/*
 * Drives the client through its public interface with profiles that must fail, and checks how the
 * failure is told. One is refused by eval_config; the other passes it and fails in connect, where
 * status, events and error counter must agree on the cause.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "qv/openvpn_core/client.hpp"

namespace qv::openvpn_core {
namespace {

// Keeps the event names in order for the tests to compare, and answers requests for an outside
// certificate or signature with an error.
class QuietClient final : public Client {
 public:
  bool pause_on_connection_timeout() override { return false; }
  void event(const Event& event) override { events.push_back(event.name); }
  void acc_event(const AppCustomControlMessageEvent&) override {}
  void log(const LogInfo&) override {}
  void external_pki_cert_request(ExternalPkiRequest& request) override { request.error = true; }
  void external_pki_sign_request(ExternalPkiRequest& request) override { request.error = true; }
  std::vector<std::string> events;
};

TEST(Engine, ARefusedProfileNamesTheDirectiveNotItsText) {
  QuietClient client;
  Config config;
  config.content = "client\nremote 10.99.0.4 1194 udp\nauth-user-pass /secret/place\n";
  const auto evaluated = client.eval_config(config);
  EXPECT_TRUE(evaluated.error);
  EXPECT_NE(evaluated.message.find("auth-user-pass"), std::string::npos) << evaluated.message;
  EXPECT_EQ(evaluated.message.find("/secret/place"), std::string::npos) << evaluated.message;
}

TEST(Engine, AnUnreadableClientKeyEndsTheSessionBeforeAnyPacket) {
  QuietClient client;
  Config config;
  config.content =
      "client\ndev tun\nremote 127.0.0.1 9 "
      "udp\n<ca>\nX\n</ca>\n<cert>\nX\n</cert>\n<key>\nX\n</key>\n"
      "<tls-crypt-v2>\nnot a key\n</tls-crypt-v2>\n";
  // Evaluation accepts the profile although its blocks hold no real key material, so the failure
  // belongs to connect.
  ASSERT_FALSE(client.eval_config(config).error);
  const auto status = client.connect();
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.status, "TLS_CRYPT_META_FAIL");
  EXPECT_EQ(client.events, std::vector<std::string>{"TLS_CRYPT_META_FAIL"});
  // Counters are read by position in kErrorNames, so the index is looked up by name.
  EXPECT_EQ(client.stats_value(static_cast<std::size_t>(
                std::ranges::find(kErrorNames, "TLS_CRYPT_META_FAIL") - std::begin(kErrorNames))),
            1);
  EXPECT_FALSE(client.connection_info().defined);
  // The value stays at -1 when no packet has arrived.
  EXPECT_EQ(client.transport_stats().last_packet_received, -1);
}

}  // namespace
}  // namespace qv::openvpn_core
