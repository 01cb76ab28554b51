/*
 * Pins down the JSON forms of the connect requests and answers, and what their debug texts show.
 * Requests are written with json::to_compact and compared as whole strings, so key order and
 * left-out keys count. Answers are built from small text helpers, read with json::from_text, and
 * checked for the values read or for the exact error message. Version 1 and version 2 records
 * differ in how they treat repeated keys and absent fields, so each has its own tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/api/connect_request.hpp"
#include "qv/api/connect_response.hpp"

namespace qv::api {
namespace {

// An endpoint object with its WireGuard fields, `extra` spliced in before the closing brace.
std::string endpoint_json(const std::string& extra = "") {
  // The fixed part already holds `dns`, `mtu` and the other WireGuard fields, so `extra` must
  // begin with a comma. Naming one of those keys again in `extra` makes a deliberate duplicate.
  // There is no `transports` key here; version 2 tests add it themselves.
  return R"({"endpoint_id":"e1","server":"de-1","server_endpoint":"192.0.2.1:51820",)"
         R"("server_public_key":"spk","internal_ip":"10.0.0.2","dns":"10.0.0.1",)"
         R"("allowed_ips":"0.0.0.0/0","mtu":1420)" +
         extra + "}";
}

// `head` is either empty or ends with its own comma, because `"endpoints"` follows it directly.
std::string v2_answer(const std::string& head, const std::string& endpoint) {
  return "{" + head + R"("endpoints":[)" + endpoint + "]}";
}

// A complete transport entry of this kind. It stands inside a `transports` array, so it has no
// comma at either end.
constexpr const char* kOpenVpn =
    R"({"kind":"openvpn","address":"192.0.2.9","udp_ports":[1194],"tcp_ports":[443,1194],)"
    R"("ca":"CA","cert":"CERT","tls_crypt_v2":"TC","server_name":"vpn.test"})";

// The middle flag differs from its two neighbours, so swapping it with either one would change the
// text.
TEST(ConnectRequest, WritesEveryKeyInOrder) {
  const ConnectRequest request{"de-fra", true, false, true};
  EXPECT_EQ(json::to_compact(request),
            R"({"location":"de-fra","ad_block_enabled":true,"anti_malware_enabled":false,)"
            R"("family_safe_mode_enabled":true})");
}

// Optional fields that hold nothing, and an empty lease list, leave their keys out altogether
// instead of writing `null` or `[]`. The four keys of the plain request come first in each case.
TEST(ConnectRequestV2, WritesOnlyWhatIsGiven) {
  const ConnectRequest request{"us", false, false, false};
  const std::string base =
      R"("location":"us","ad_block_enabled":false,"anti_malware_enabled":false,)"
      R"("family_safe_mode_enabled":false)";
  const std::vector<std::string> leases{"l1", "l2"};
  // With no protocol given, none is written, not even a default name.
  EXPECT_EQ(json::to_compact(ConnectRequestV2{request, "pk=", std::nullopt, std::nullopt, {}}),
            "{" + base + R"(,"client_public_key":"pk="})");
  EXPECT_EQ(json::to_compact(ConnectRequestV2{request, std::nullopt, Protocol::OpenVpn,
                                              "-----BEGIN CERTIFICATE REQUEST-----", leases}),
            "{" + base +
                R"(,"protocol":"openvpn","csr":"-----BEGIN CERTIFICATE REQUEST-----",)"
                R"("replaces":["l1","l2"]})");
  EXPECT_EQ(
      json::to_compact(ConnectRequestV2{request, std::nullopt, Protocol::Ikev2, std::nullopt, {}}),
      "{" + base + R"(,"protocol":"ikev2"})");
}

// A protocol reads from its exact lower-case name, or from an object whose single key is that name
// and whose value is null.
TEST(Protocol, ReadsNamesAndUnitVariantObjects) {
  EXPECT_EQ(json::from_text<Protocol>(R"("wireguard")"), Protocol::WireGuard);
  EXPECT_EQ(json::from_text<Protocol>(R"("openvpn")"), Protocol::OpenVpn);
  EXPECT_EQ(json::from_text<Protocol>(R"({"ikev2":null})"), Protocol::Ikev2);
  // Each text breaks one rule: wrong letter case, a value other than null, two keys, an unknown
  // name, a number, and an object without a key.
  const char* refused[] = {R"("OpenVPN")",
                           R"({"ikev2":1})",
                           R"({"ikev2":null,"openvpn":null})",
                           R"({"l2tp":null})",
                           "3",
                           "{}"};
  for (const char* text : refused) EXPECT_FALSE(json::from_text<Protocol>(text)) << text;
  EXPECT_EQ(json::from_text<Protocol>(R"("l2tp")").error().message(),
            "unknown variant `l2tp`, expected one of `wireguard`, `openvpn`, `ikev2`");
}

TEST(ConnectResponse, ReadsVersionOne) {
  auto answer = json::from_text<ConnectResponse>(
      R"({"private_key":"sk","public_key":"pk","endpoints":[)" +
      endpoint_json(R"(,"internal_ipv6":null,"preshared_key":"psk","unknown":[1])") + "]}");
  // The assertion ends the test on a failed read, so the lines below can dereference the answer.
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->private_key, "sk");
  EXPECT_EQ(answer->connect_attempt_id, std::nullopt);
  ASSERT_EQ(answer->endpoints.size(), 1u);
  EXPECT_EQ(answer->endpoints[0].preshared_key, "psk");
  // An explicit null reads like an absent key: `internal_ipv6` was sent as null and
  // `connect_attempt_id` was not sent, and both are nullopt. The key `unknown` is skipped, array
  // value included.
  EXPECT_EQ(answer->endpoints[0].internal_ipv6, std::nullopt);
  EXPECT_EQ(answer->endpoints[0].mtu, 1420u);

  // Version 1 endpoints are strict: a key given twice fails.
  auto twice =
      json::from_text<ConnectResponse>(R"({"private_key":"sk","public_key":"pk","endpoints":[)" +
                                       endpoint_json(R"(,"dns":"x")") + "]}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `dns`");
}

// The MTU is an unsigned 32-bit whole number with no lower limit beyond zero: 4294967295 (2^32 -
// 1) is the last value that reads, and one more fails.
TEST(Endpoint, MtuBounds) {
  struct Case {
    const char* mtu;
    bool reads;
  };
  for (const Case c : {Case{"0", true}, Case{"4294967295", true}, Case{"-1", false},
                       Case{"4294967296", false}, Case{"1420.5", false}}) {
    std::string text = endpoint_json();
    // The first "1420" in the text is the MTU value, so these four characters are swapped for the
    // case's number and nothing else changes.
    text.replace(text.find("1420"), 4, c.mtu);
    EXPECT_EQ(json::from_text<Endpoint>(text).has_value(), c.reads) << c.mtu;
  }
}

// The endpoint is the same valid one in each case, so `head` alone decides the outcome. It offers
// a WireGuard transport even where the protocol is another one, which shows that the two are not
// matched against each other here.
TEST(ConnectResponseV2, ValidationTable) {
  const std::string wg = endpoint_json(R"(,"transports":[{"kind":"wireguard"}])");
  struct Case {
    std::string head;
    std::string error;  // empty: reads
  };
  // An absent or null protocol means WireGuard, which needs a `public_key` key, though an empty
  // value is enough. The other two protocols need a `lease_id` that is not empty, so `""` gives
  // the same error as no key. At this outer level a repeated key is an error, unlike inside a
  // version 2 endpoint.
  const Case cases[] = {
      {R"("public_key":"",)", ""},
      {R"("protocol":"wireguard","public_key":"pk","lease_id":"l",)", ""},
      {R"("protocol":null,)", "missing WireGuard public_key"},
      {R"("protocol":"openvpn","lease_id":"",)", "missing protocol lease_id"},
      {R"("protocol":"ikev2",)", "missing protocol lease_id"},
      {R"("protocol":"openvpn","lease_id":"l1","public_key":"pk",)", ""},
      {R"("public_key":"a","public_key":"b",)", "duplicate field `public_key`"},
  };
  for (const auto& c : cases) {
    auto answer = json::from_text<ConnectResponseV2>(v2_answer(c.head, wg));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on an answer that was read.
      EXPECT_TRUE(answer) << c.head << answer.error().text();
    } else {
      ASSERT_FALSE(answer) << c.head;
      EXPECT_EQ(answer.error().message(), c.error) << c.head;
    }
  }

  // The answer names no protocol, so the reader fills in WireGuard.
  auto plain = json::from_text<ConnectResponseV2>(v2_answer(R"("public_key":"",)", wg));
  EXPECT_EQ(plain->protocol, Protocol::WireGuard);
  EXPECT_EQ(plain->public_key, "");

  auto openvpn = json::from_text<ConnectResponseV2>(
      v2_answer(R"("protocol":"openvpn","lease_id":"l1","public_key":"pk",)", wg));
  EXPECT_EQ(openvpn->protocol, Protocol::OpenVpn);
  EXPECT_EQ(openvpn->public_key, "");  // dropped
  EXPECT_EQ(openvpn->lease_id, "l1");
}

// Which fields an endpoint must have depends on its transports. The same text without
// `server_public_key` and `allowed_ips` reads with an OpenVPN transport, which leaves both empty,
// and fails with a WireGuard one.
TEST(EndpointV2, OpenVpnEndpointNeedsNoWireGuardFields) {
  const std::string bare = R"({"endpoint_id":"e","server":"s","server_endpoint":"x:1",)"
                           R"("internal_ip":"10.0.0.2","dns":"10.0.0.1","mtu":1400,)";
  auto openvpn = json::from_text<EndpointV2>(bare + R"("transports":[)" + kOpenVpn + "]}");
  ASSERT_TRUE(openvpn) << openvpn.error().text();
  EXPECT_EQ(openvpn->endpoint.server_public_key, "");
  EXPECT_EQ(openvpn->endpoint.allowed_ips, "");
  ASSERT_EQ(openvpn->transports.size(), 1u);
  const auto& transport = std::get<Transport::OpenVpn>(openvpn->transports[0].value);
  // The ports keep the order they were sent in.
  EXPECT_EQ(transport.tcp_ports, (std::vector<std::uint16_t>{443, 1194}));
  EXPECT_EQ(transport.server_name, "vpn.test");

  auto wireguard = json::from_text<EndpointV2>(bare + R"("transports":[{"kind":"wireguard"}]})");
  ASSERT_FALSE(wireguard);
  EXPECT_EQ(wireguard.error().message(), "missing field `server_public_key`");
}

TEST(EndpointV2, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first two cases show that a text which is no object gives the same error as an object
  // without the key. Port 70000 fails because a u16 ends at 65535. In the last case the entry of
  // unknown kind has a number as its address and still reads, since the fields of an unknown kind
  // are not checked.
  const Case cases[] = {
      {endpoint_json(), "missing transports"},
      {R"("just text")", "missing transports"},
      {endpoint_json(R"(,"transports":[{"address":"a"}])"), "missing field `kind`"},
      {endpoint_json(R"(,"transports":[{"kind":"stealth-ws","address":"a","host":"h"}])"),
       "missing field `path`"},
      {endpoint_json(R"(,"transports":[{"kind":"openvpn","address":"a","udp_ports":[70000],)"
                     R"("tcp_ports":[],"ca":"","cert":"","tls_crypt_v2":"","server_name":""}])"),
       "invalid value: integer `70000`, expected u16"},
      {endpoint_json(R"(,"transports":{})"), "invalid type: map, expected a sequence"},
      // Inside an endpoint a repeated key keeps its last value, at any depth.
      {endpoint_json(R"(,"mtu":1280,"transports":[{"kind":"wireguard","kind":"hysteria"}])"), ""},
      {endpoint_json(R"(,"transports":[],"transports":[{"kind":"wireguard"}])"), ""},
      {endpoint_json(R"(,"transports":[{"kind":"nope","address":1},{"kind":"wireguard"}])"), ""},
  };
  for (const auto& c : cases) {
    auto endpoint = json::from_text<EndpointV2>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(endpoint) << c.text << "\n" << endpoint.error().text();
    } else {
      ASSERT_FALSE(endpoint) << c.text;
      EXPECT_EQ(endpoint.error().message(), c.error) << c.text;
    }
  }

  auto repeated = json::from_text<EndpointV2>(
      endpoint_json(R"(,"mtu":1280,"transports":[{"kind":"wireguard","kind":"hysteria"}])"));
  // The helper's own 1420 comes first and the added 1280 second, so 1280 stays. Likewise
  // `hysteria` replaces `wireguard` as the kind and makes the transport Unknown.
  EXPECT_EQ(repeated->endpoint.mtu, 1280u);
  ASSERT_EQ(repeated->transports.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Transport::Unknown>(repeated->transports[0].value));

  auto mixed = json::from_text<EndpointV2>(
      endpoint_json(R"(,"transports":[{"kind":"nope","address":1},{"kind":"wireguard"},)"
                    R"({"kind":"stealth-ws","address":"a","host":"h","path":"/p","ticket":"t"}])"));
  // An unknown entry keeps its place in the list instead of being dropped, so the later transports
  // keep their indexes.
  ASSERT_EQ(mixed->transports.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Transport::Unknown>(mixed->transports[0].value));
  EXPECT_TRUE(std::holds_alternative<Transport::WireGuard>(mixed->transports[1].value));
  EXPECT_EQ(std::get<Transport::Stealth>(mixed->transports[2].value),
            (StealthTransport{"a", "h", "/p", "t"}));
}

// Secret values in this test contain the word SECRET, so one search finds a leak wherever it
// appears. The exact texts also fix which harmless fields are shown, with `..` standing for those
// left out.
TEST(DebugTexts, LeaveSecretsOut) {
  auto answer = json::from_text<ConnectResponse>(
      R"({"private_key":"SECRET-SK","public_key":"pk","connect_attempt_id":"a1","endpoints":[)" +
      endpoint_json(R"(,"preshared_key":"SECRET-PSK","internal_ipv6":"fd00::2")") + "]}");
  ASSERT_TRUE(answer);
  const std::string text = answer->debug_text();
  EXPECT_EQ(text,
            R"(ConnectResponse { public_key: "pk", endpoints: [Endpoint { endpoint_id: "e1", )"
            R"(server: "de-1", server_endpoint: "192.0.2.1:51820", internal_ip: "10.0.0.2", )"
            R"(internal_ipv6: Some("fd00::2"), dns: "10.0.0.1", allowed_ips: "0.0.0.0/0", )"
            R"(mtu: 1420, .. }], connect_attempt_id: Some("a1"), .. })");
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  // `spk` is the server's public key from endpoint_json. It is left out as well, while the
  // client's `public_key` is shown.
  EXPECT_EQ(text.find("spk"), std::string::npos);

  const Transport stealth{
      StealthTransport{"192.0.2.5:443", "cdn.test", "/SECRET-PATH", "SECRET-T"}};
  EXPECT_EQ(stealth.debug_text(),
            R"(Stealth(StealthTransport { address: "192.0.2.5:443", host: "cdn.test", .. }))");
  // The port lists are left out of the text too, not just the certificate and key material.
  const Transport openvpn{Transport::OpenVpn{
      "192.0.2.9", {1194}, {443}, "SECRET-CA", "SECRET-CERT", "SECRET-TC", "vpn.test"}};
  EXPECT_EQ(openvpn.debug_text(),
            R"(OpenVpn { address: "192.0.2.9", server_name: "vpn.test", .. })");
  const Transport ikev2{Transport::Ikev2{"192.0.2.3", "ike.test", "SECRET-USER", "SECRET-PW"}};
  EXPECT_EQ(ikev2.debug_text(), R"(Ikev2 { address: "192.0.2.3", server_id: "ike.test", .. })");
  EXPECT_EQ(Transport{Transport::WireGuard{}}.debug_text(), "WireGuard");
  EXPECT_EQ(Transport{Transport::Unknown{}}.debug_text(), "Unknown");

  // The endpoint still carries the preshared key read above and is nested with three transports
  // holding secrets, so this checks that the outer text keeps the omissions of the inner ones.
  const EndpointV2 endpoint{answer->endpoints[0], {stealth, openvpn, ikev2}};
  const ConnectResponseV2 v2{"", {endpoint}, "lease", std::nullopt, Protocol::OpenVpn};
  EXPECT_EQ(v2.debug_text().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
