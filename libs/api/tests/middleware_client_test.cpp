/*
 * Exercises the VPN middleware client's connect and release calls over HTTPS against a scripted
 * local server. Answers are queued with script() and used up in order, one per request; a test
 * then makes its calls and compares the results and the recorded requests. Bodies and most error
 * texts are compared as exact strings, so key order and wording are part of what is fixed here.
 * The JSON fragments at the top are shared by the scripted offers and the expected bodies, and
 * have to stay in step with the request constant and the token beside them.
 */
#include "qv/api/middleware_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https_fixture.hpp"
#include "qv/brand/brand.hpp"
#include "qv/system_trust/system_trust.hpp"

namespace qv::api {
namespace {

using api_test_server::answer;
using api_test_server::Scripted;

constexpr const char* kToken = "tok-123";
// The values stand in the order of the keys below: the location, then ad blocking on, anti-malware
// off and family mode on. A change here needs the same change in kRequestKeys.
const ConnectRequest kRequest{"de-fra", true, false, true};
// The members come without braces, so that a test can append the keys its own call adds before
// closing the object.
constexpr const char* kRequestKeys =
    R"("location":"de-fra","ad_block_enabled":true,"anti_malware_enabled":false,)"
    R"("family_safe_mode_enabled":true)";

// The object is left open on purpose: v1_offer closes it straight away, and v2_offer first adds a
// transports list.
constexpr const char* kEndpoint =
    R"({"endpoint_id":"e1","server":"de-1","server_endpoint":"192.0.2.1:51820",)"
    R"("server_public_key":"spk","internal_ip":"10.0.0.2","dns":"10.0.0.1",)"
    R"("allowed_ips":"0.0.0.0/0","mtu":1420)";

std::string v1_offer() {
  return R"({"private_key":"sk","public_key":"pk","endpoints":[)" + std::string(kEndpoint) + "}]}";
}

// The head is a run of members that each end in a comma, such as "protocol":"ikev2", and it is
// placed directly before the endpoints. An offer's protocol, keys and lease are varied through it.
std::string v2_offer(const std::string& head) {
  return "{" + head + R"("endpoints":[)" + kEndpoint + R"(,"transports":[{"kind":"wireguard"}]}]})";
}

class MiddlewareClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.failure(), "");
    system_trust::trust_only(server_.ca_file());
  }

  MiddlewareClient client(MiddlewareClient::HttpSettings settings = {}) {
    // The user agent comes from the brand, while expect_common_headers spells out the full text,
    // so a change of brand or version shows up there.
    auto made = MiddlewareClient::create(server_.base_url(),
                                         std::string(brand::kBrand.user_agent()), settings);
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  }

  api_test_server::Recorded only_request() {
    auto seen = server_.requests();
    EXPECT_EQ(seen.size(), 1u);
    // An empty record stands in when nothing arrived, because front() on an empty vector is
    // undefined; the count has been reported by then.
    return seen.empty() ? api_test_server::Recorded{} : seen.front();
  }

  api_test_server::HttpsFixture server_;
};

// What every call sends besides its own path and body.
void expect_common_headers(const api_test_server::Recorded& seen) {
  EXPECT_EQ(seen.method, "POST");
  // at() throws when the header is missing, which gtest reports as a failure of the test.
  EXPECT_EQ(seen.headers.at("user-agent"), "QuorvelVPN/2.0.4 (macOS)");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok-123");
}

TEST_F(MiddlewareClientTest, ConnectPostsTheRequestAndReadsTheOffer) {
  server_.script(answer(200, v1_offer()));
  auto offer = client().connect(kRequest, kToken);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->private_key, "sk");
  ASSERT_EQ(offer->endpoints.size(), 1u);
  EXPECT_EQ(offer->endpoints[0].server, "de-1");

  auto seen = only_request();
  expect_common_headers(seen);
  EXPECT_EQ(seen.path, "/vpn/connect");
  EXPECT_EQ(seen.query, "");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
  // Without an Expect header the body is sent at once, with no wait for a 100 Continue.
  EXPECT_EQ(seen.headers.count("expect"), 0u);
  EXPECT_EQ(seen.body, "{" + std::string(kRequestKeys) + "}");
}

TEST_F(MiddlewareClientTest, ConnectV2SendsThePublicKey) {
  // This offer names no protocol, and the client reads that as WireGuard, as checked below.
  server_.script(answer(200, v2_offer(R"("public_key":"server-pk",)")));
  auto offer =
      client().connect_v2(kRequest, kToken, "Y2xpZW50LXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=");
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->public_key, "server-pk");
  EXPECT_EQ(offer->protocol, Protocol::WireGuard);

  auto seen = only_request();
  expect_common_headers(seen);
  EXPECT_EQ(seen.path, "/v2/vpn/connect");
  EXPECT_EQ(seen.body,
            "{" + std::string(kRequestKeys) +
                R"(,"client_public_key":"Y2xpZW50LXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE="})");
}

TEST_F(MiddlewareClientTest, ConnectProtocolV2SendsAtMostEightLeases) {
  std::vector<std::string> leases;
  // Ten leases, l1 to l10, are passed in, two more than the call will send.
  for (int i = 1; i <= 10; ++i) leases.push_back("l" + std::to_string(i));
  // Both answers are queued before the first call, so their order has to match the calls: OpenVPN,
  // then IKEv2.
  server_.script(answer(200, v2_offer(R"("protocol":"openvpn","lease_id":"l11",)")));
  server_.script(answer(200, v2_offer(R"("protocol":"ikev2","lease_id":"l12",)")));

  auto c = client();
  auto openvpn = c.connect_protocol_v2(kRequest, kToken, Protocol::OpenVpn, "CSR\n", leases);
  ASSERT_TRUE(openvpn) << openvpn.error().text();
  EXPECT_EQ(openvpn->lease_id, "l11");
  auto ikev2 = c.connect_protocol_v2(kRequest, kToken, Protocol::Ikev2, std::nullopt, {});
  ASSERT_TRUE(ikev2) << ikev2.error().text();

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  expect_common_headers(seen[0]);
  EXPECT_EQ(seen[0].path, "/v2/vpn/connect");
  // The first eight leases are sent in order and l9 and l10 are left out. The CSR was passed with
  // a real line feed; in this raw string the backslash and n are the two characters of its JSON
  // escape.
  EXPECT_EQ(seen[0].body, "{" + std::string(kRequestKeys) +
                              R"(,"protocol":"openvpn","csr":"CSR\n","replaces":["l1","l2","l3",)"
                              R"("l4","l5","l6","l7","l8"]})");
  // With no CSR and no leases, both keys are left out of the body rather than sent as null or as
  // an empty list.
  EXPECT_EQ(seen[1].body, "{" + std::string(kRequestKeys) + R"(,"protocol":"ikev2"})");
}

TEST_F(MiddlewareClientTest, ConnectProtocolV2RefusesBadEnrollmentWithoutARequest) {
  struct Case {
    Protocol protocol;
    std::optional<std::string_view> csr;
  };
  auto c = client();
  // WireGuard is refused with or without a CSR, OpenVPN is refused without one, and IKEv2 is
  // refused with one. The valid pairs are those of the test above.
  for (const Case& k : {Case{Protocol::WireGuard, std::nullopt}, Case{Protocol::WireGuard, "CSR"},
                        Case{Protocol::OpenVpn, std::nullopt}, Case{Protocol::Ikev2, "CSR"}}) {
    auto offer = c.connect_protocol_v2(kRequest, kToken, k.protocol, k.csr, {});
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().text(), "unexpected answer: invalid protocol enrollment request");
  }
  // The refusal comes before anything is sent, so the server has recorded nothing.
  EXPECT_TRUE(server_.requests().empty());
}

// Names the call a row of the table below makes, so that one loop can cover methods with different
// arguments and results.
enum class Call { Connect, ConnectV2, OpenVpn, Ikev2, Disconnect };

Result<void, ApiError> make_call(const MiddlewareClient& c, Call call) {
  // Drops the offer and keeps the error, which brings the differing result types down to one.
  // disconnect_v2 already returns that type and needs no wrapping.
  auto done = [](auto r) -> Result<void, ApiError> {
    if (!r) return unexpected(r.error());
    return {};
  };
  switch (call) {
    case Call::Connect:
      return done(c.connect(kRequest, kToken));
    case Call::ConnectV2:
      return done(c.connect_v2(kRequest, kToken, "pk"));
    case Call::OpenVpn:
      return done(c.connect_protocol_v2(kRequest, kToken, Protocol::OpenVpn, "CSR", {}));
    case Call::Ikev2:
      return done(c.connect_protocol_v2(kRequest, kToken, Protocol::Ikev2, std::nullopt, {}));
    case Call::Disconnect:
      return c.disconnect_v2(kToken, "pk", "de");
  }
  // Each enumerator returns inside the switch; this line gives the function a result after it.
  return {};
}

// Fixes the exact error for each kind of bad answer. The status is judged before the body, so a
// 503 with a broken body is still an HTTP error, with an empty text.
TEST_F(MiddlewareClientTest, AnswerRules) {
  using Mode = Scripted::Mode;
  struct Case {
    Call call;
    Scripted answer;
    std::string text;  // the error's text, or its start when `prefix`
    bool prefix = false;
  };
  Scripted redirect = answer(302, "moved");
  redirect.headers = {{"Location", "https://elsewhere.test/"}};
  // The text of an HTTP error comes from detail, then from error, and otherwise from the raw body:
  // the first row has both and shows "maintenance", an object under error is shown as its JSON,
  // and two nulls show the whole body. Column 34 is the closing brace of that 34-character body. A
  // cut-off body is a failed request for the first two connects but an invalid response for the
  // protocol call. An offer without a protocol counts as WireGuard, so it does not match an
  // OpenVPN request.
  const Case cases[] = {
      // Status outside 200..299, whatever the call.
      {Call::Connect, answer(503, R"({"detail":"maintenance","error":"e"})"),
       "HTTP 503: maintenance"},
      {Call::ConnectV2, answer(400, R"({"error":{"code":4}})"), R"(HTTP 400: {"code":4})"},
      {Call::OpenVpn, answer(404, "no such route"), "HTTP 404: no such route"},
      {Call::Disconnect, answer(401, R"({"detail":null,"error":null})"),
       R"(HTTP 401: {"detail":null,"error":null})"},
      {Call::Connect, answer(503, "partial", Mode::CutShort), "HTTP 503: "},
      // Redirects are answers, never followed.
      {Call::Connect, redirect, "HTTP 302: moved"},
      // Bodies that do not read.
      {Call::Connect, answer(200, R"({"public_key":"pk","endpoints":[]})"),
       "request failed: error decoding response body: missing field `private_key` at line 1 "
       "column 34"},
      {Call::Connect, answer(200, "{", Mode::CutShort),
       "request failed: Transferred a partial file", true},
      {Call::ConnectV2, answer(200, R"({"endpoints":[]})"),
       "unexpected answer: invalid API v2 connect response"},
      {Call::ConnectV2, answer(200, "<html>"),
       "unexpected answer: invalid API v2 connect response"},
      {Call::ConnectV2, answer(200, "{", Mode::CutShort),
       "request failed: Transferred a partial file", true},
      {Call::OpenVpn, answer(200, R"({"protocol":"openvpn","endpoints":[]})"),
       "unexpected answer: invalid API v2 protocol response"},
      {Call::OpenVpn, answer(200, "{", Mode::CutShort),
       "unexpected answer: invalid API v2 protocol response"},
      {Call::OpenVpn, answer(200, v2_offer(R"("public_key":"pk","lease_id":"l",)")),
       "unexpected answer: API v2 returned a different protocol"},
      {Call::Ikev2, answer(200, v2_offer(R"("protocol":"openvpn","lease_id":"l",)")),
       "unexpected answer: API v2 returned a different protocol"},
  };
  auto c = client();
  for (const auto& k : cases) {
    // Each round queues one answer and makes one request. A redirect that was followed would leave
    // this pairing.
    server_.script(k.answer);
    auto outcome = make_call(c, k.call);
    ASSERT_FALSE(outcome) << k.text;
    // Cut transfers are compared by their start, because the rest of the text is detail about the
    // transfer.
    if (k.prefix) {
      EXPECT_TRUE(outcome.error().text().starts_with(k.text)) << outcome.error().text();
    } else {
      EXPECT_EQ(outcome.error().text(), k.text);
    }
  }
}

TEST_F(MiddlewareClientTest, ReleasesSendTheirBodiesAndQuery) {
  auto c = client();
  // The arguments hold characters with a meaning in a query. As form data the plus becomes %2B,
  // the slash %2F, the equals sign %3D and the ampersand %26, while spaces become plus signs.
  ASSERT_TRUE(c.disconnect(kToken, "ab+c/d=", "new york & co"));
  ASSERT_TRUE(c.disconnect_v2(kToken, "pk=", "de"));
  ASSERT_TRUE(c.disconnect_lease_v2(kToken, "lease-1", "us"));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) expect_common_headers(s);

  EXPECT_EQ(seen[0].path, "/vpn/disconnect");
  EXPECT_EQ(seen[0].query, "public_key=ab%2Bc%2Fd%3D&location=new+york+%26+co");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  // The older release carries everything in its query. Its empty POST still states a length of 0,
  // and it has no content type because there is no content.
  EXPECT_EQ(seen[0].headers.at("content-length"), "0");

  EXPECT_EQ(seen[1].path, "/v2/vpn/disconnect");
  EXPECT_EQ(seen[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"location":"de","public_key":"pk="})");

  // A lease is released at the same path as a public key; the key in the body tells the two apart.
  EXPECT_EQ(seen[2].path, "/v2/vpn/disconnect");
  EXPECT_EQ(seen[2].body, R"({"lease_id":"lease-1","location":"us"})");
}

TEST_F(MiddlewareClientTest, ReleaseDoesNotWaitForASuccessBody) {
  // The body never ends; a release that read it would run into the total time-out.
  server_.script(answer(200, "", Scripted::Mode::StallBody));
  // The success status alone settles the release, so the call returns while the body is still
  // stalled.
  auto released = client().disconnect_lease_v2(kToken, "lease-1", "us");
  EXPECT_TRUE(released) << released.error().text();
}

}  // namespace
}  // namespace qv::api
