/*
 * Tests device-code sign-in, the browser API and the leases at an exit, with requests signed by
 * proof keys. A token is obtained by starting a device code, approving it on the page and polling;
 * from then on each API call needs that token and a proof by the device key it was bound to. A
 * lease adds a second key: the API issues a credential for it, and the exit accepts that
 * credential only with a proof by the lease key. The service and the device key are set up anew
 * for each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "qv/browser_core/proof_key.hpp"
#include "qv/browser_core/random_source.hpp"
#include "service_fixture.hpp"

namespace qv::local_service {
namespace {

using browser_core::ProofKey;

// Adds to the base fixture a service with two exits and one device key, along with helpers that
// address the service by its test host names and sign requests.
class BrowserApiTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalService::Options options;
    options.host_names = {"api.quorvel.test", "www.quorvel.test"};
    BrowserExitOptions leased;
    leased.host_name = "exit-1.quorvel.test";
    // Each pair is a mode and its port. Port 0 leaves the choice to the system, so tests ask the
    // exit for the real port with port(6).
    leased.modes = {{1, 0}, {6, 0}};
    BrowserExitOptions plain;
    plain.id = "exit-2";
    plain.host_name = "exit-2.quorvel.test";
    // An exit without lease settings, so that the catalogue shows both kinds side by side.
    plain.lease.reset();
    plain.lab = true;
    plain.egress_ip = "198.51.100.7";
    options.browser.exits = {leased, plain};
    start(std::move(options));
    auto key = ProofKey::generate(false);
    // A fatal failure in SetUp keeps the test body from running, so tests may use device_key_
    // without checking it.
    ASSERT_TRUE(key);
    device_key_ = std::make_unique<ProofKey>(std::move(*key));
  }

  // The port is part of the origin, and proofs and verification links cover the full URL, so both
  // must be built from this same text.
  std::string origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(service_->port());
  }

  HttpsRequest to(const std::string& host, const std::string& method, const std::string& path,
                  const std::string& body = {}) const {
    HttpsRequest request;
    request.method = method;
    request.url = origin(host) + path;
    request.body = body;
    request.ca_file = service_->ca_file();
    // Maps the test name to the loopback address for this port, so no DNS is needed while the URL
    // keeps the name that the certificate is checked against.
    request.resolve = {host + ":" + std::to_string(service_->port()) + ":127.0.0.1"};
    if (!body.empty()) request.headers.push_back("Content-Type: application/json");
    return request;
  }

  // A browser-API request with the token and a proof by `key` over `proof_url`.
  HttpsAnswer call(const std::string& method, const std::string& what, const std::string& token,
                   const ProofKey& key, std::string proof_url = {}, const std::string& body = {}) {
    auto request = to("api.quorvel.test", method, "/browser/v1/" + what, body);
    // An empty proof_url means the request's own URL, which makes a valid proof. Passing another
    // one signs a URL that is not being called.
    if (proof_url.empty()) proof_url = request.url;
    request.headers.push_back("Authorization: Bearer " + token);
    // The proof ties together method, URL, token and time, and a fresh uuid makes each one unique
    // even for repeated calls.
    auto proof = key.proof(method, proof_url, token, std::chrono::system_clock::now(),
                           browser_core::system_random()->uuid());
    EXPECT_TRUE(proof);
    request.headers.push_back("X-Quorvel-Proof: " + *proof);
    return send_https(request);
  }

  // Signs in by device code; the token.
  std::string sign_in() {
    // The thumbprint ties the coming token to device_key_, so calls signed with another key are
    // refused later.
    const nlohmann::json start_body{{"deviceFingerprint", "f"},
                                    {"deviceName", "Safari on test"},
                                    {"osInfo", "Browser extension"},
                                    {"appVersion", "1.0"},
                                    {"deviceKeyThumbprint", device_key_->thumbprint()}};
    auto started =
        send_https(to("www.quorvel.test", "POST", "/api/auth/device-code", start_body.dump()));
    EXPECT_EQ(started.status, 200) << started.body;
    const auto start = json_of(started);
    EXPECT_EQ(start["verificationUriComplete"], origin("www.quorvel.test") + "/device?user_code=" +
                                                    start["userCode"].get<std::string>());
    const nlohmann::json poll_body{{"deviceCode", start["deviceCode"]},
                                   {"userCode", start["userCode"]}};
    // Used twice with the same codes: before the approval it must say "pending", and after it the
    // answer carries the token.
    const auto poll = [&] {
      return json_of(send_https(
          to("www.quorvel.test", "POST", "/api/auth/device-code/poll", poll_body.dump())));
    };
    EXPECT_EQ(poll()["status"], "pending");
    // The approval page at the verification link approves it as the user would.
    auto page = send_https(
        to("www.quorvel.test", "GET", "/device?user_code=" + start["userCode"].get<std::string>()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Approve"), std::string::npos);
    auto approved = send_https(to("www.quorvel.test", "POST", "/device/approve",
                                  "user_code=" + start["userCode"].get<std::string>()));
    EXPECT_EQ(approved.status, 200) << approved.body;
    const auto answer = poll();
    EXPECT_EQ(answer["status"], "approved");
    return answer.value("token", "");
  }

  std::unique_ptr<ProofKey> device_key_;
};

// sign_in() already passes through pending and approved, so the loop needs to cover only the two
// endings without a token.
TEST_F(BrowserApiTest, DeviceCodeEndsPendingApprovedDeniedOrExpired) {
  const std::string token = sign_in();
  EXPECT_FALSE(token.empty());
  for (auto state : {DeviceCodeState::denied, DeviceCodeState::expired}) {
    const nlohmann::json body{{"deviceFingerprint", "f"},
                              {"deviceName", "n"},
                              {"osInfo", "o"},
                              {"appVersion", "1"},
                              {"deviceKeyThumbprint", device_key_->thumbprint()}};
    const auto start =
        json_of(send_https(to("www.quorvel.test", "POST", "/api/auth/device-code", body.dump())));
    // Decides the code directly in the service, in place of the user's answer on the page; the
    // client learns of it at its next poll.
    ASSERT_TRUE(service_->decide_device_code(start["userCode"], state));
    const nlohmann::json poll{{"deviceCode", start["deviceCode"]}, {"userCode", start["userCode"]}};
    const auto answer = json_of(
        send_https(to("www.quorvel.test", "POST", "/api/auth/device-code/poll", poll.dump())));
    EXPECT_EQ(answer["status"], state == DeviceCodeState::denied ? "denied" : "expired");
  }
}

TEST_F(BrowserApiTest, BrowserApiChecksEveryProof) {
  const std::string token = sign_in();
  auto session = call("GET", "session", token, *device_key_);
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(json_of(session)["email"], "browser@quorvel.test");

  auto servers = call("GET", "servers", token, *device_key_);
  ASSERT_EQ(servers.status, 200) << servers.body;
  const auto catalogue = json_of(servers)["servers"];
  // The catalogue keeps the order of the configured exits: index 0 is the leased one and index 1
  // the plain one.
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue[0]["lease"]["version"], 1);
  // JSON object keys are strings, so mode 6 is found under "6", with the real port and not the
  // configured 0.
  EXPECT_EQ(catalogue[0]["modes"]["6"]["port"], service_->exit("exit-1")->port(6));
  EXPECT_EQ(catalogue[1]["lab"], true);
  EXPECT_EQ(catalogue[1]["egressIP"], "198.51.100.7");
  EXPECT_FALSE(catalogue[1].contains("lease"));

  auto other = ProofKey::generate(false);
  ASSERT_TRUE(other);
  // The requests are sent while this array is being filled, so all the answers exist before the
  // loop compares them. Each case spoils one thing, the key, the URL, the method, the time or the
  // token, and the answer must be 401.
  const struct {
    const char* name;
    HttpsAnswer answer;
  } refused[] = {
      {"another key", call("GET", "session", token, *other)},
      {"another URL", call("GET", "session", token, *device_key_,
                           origin("api.quorvel.test") + "/browser/v1/servers")},
      {"another method",
       [&] {
         // Built by hand because call() uses one method for both request and proof, whereas here a
         // GET carries a proof made for POST.
         auto request = to("api.quorvel.test", "GET", "/browser/v1/session");
         request.headers.push_back("Authorization: Bearer " + token);
         request.headers.push_back("X-Quorvel-Proof: " +
                                   *device_key_->proof("POST", request.url, token,
                                                       std::chrono::system_clock::now(), "j"));
         return send_https(request);
       }()},
      {"a stale proof",
       [&] {
         // Correct in key, method and URL, but dated 90 seconds back, so the refusal must come
         // from its age.
         auto request = to("api.quorvel.test", "GET", "/browser/v1/session");
         request.headers.push_back("Authorization: Bearer " + token);
         request.headers.push_back(
             "X-Quorvel-Proof: " +
             *device_key_->proof("GET", request.url, token,
                                 std::chrono::system_clock::now() - std::chrono::seconds(90), "j"));
         return send_https(request);
       }()},
      {"an unknown token", call("GET", "session", "qvb_unknown", *device_key_)},
  };
  for (const auto& r : refused) EXPECT_EQ(r.answer.status, 401) << r.name << ": " << r.answer.body;

  // The same key and token were accepted at the top of the test, so this 401 is due to the
  // revocation alone.
  service_->revoke_browser_tokens();
  EXPECT_EQ(call("GET", "session", token, *device_key_).status, 401);
}

// Takes one lease through open, renewal, an outage and close, using the credential from the API at
// the exit itself.
TEST_F(BrowserApiTest, LeaseOpenRenewCloseAtTheExitOverHttp2) {
  const std::string token = sign_in();
  auto lease_key = ProofKey::generate(false);
  ASSERT_TRUE(lease_key);
  // Names the thumbprint of a second key. The request is signed with the device key, but the
  // credential it yields works only with the lease key.
  const nlohmann::json ask{{"node", "exit-1"},
                           {"mode", 6},
                           {"sessionNonce", "n-1"},
                           {"leaseKeyThumbprint", lease_key->thumbprint()}};
  auto issued = call("POST", "credentials", token, *device_key_, {}, ask.dump());
  ASSERT_EQ(issued.status, 200) << issued.body;
  auto credential = json_of(issued);
  EXPECT_EQ(credential["port"], service_->exit("exit-1")->port(6));
  EXPECT_EQ(credential["session"].get<std::string>().size(), 64u);

  // Sends one action to the exit using the port, username and password of the credential. The
  // password takes the token's place as bearer, and the proof is made over it too.
  const auto lease = [&](const std::string& action, const nlohmann::json& with,
                         const ProofKey& key) {
    HttpsRequest request;
    request.method = "POST";
    request.url = "https://exit-1.quorvel.test:" + std::to_string(with["port"].get<int>()) +
                  "/v1/lease/" + action;
    request.ca_file = service_->ca_file();
    request.resolve = {"exit-1.quorvel.test:" + std::to_string(with["port"].get<int>()) +
                       ":127.0.0.1"};
    const std::string password = with["password"];
    request.headers = {"Authorization: Bearer " + password,
                       "X-Quorvel-Account: " + with["username"].get<std::string>(),
                       "X-Quorvel-Proof: " + *key.proof("POST", request.url, password,
                                                        std::chrono::system_clock::now(),
                                                        browser_core::system_random()->uuid())};
    return send_https(request);
  };
  EXPECT_EQ(lease("open", credential, *device_key_).status, 401);  // not the lease key
  auto opened = lease("open", credential, *lease_key);
  ASSERT_EQ(opened.status, 200) << opened.body << opened.error;
  EXPECT_EQ(json_of(opened)["expiresAt"], credential["expiresAt"]);
  // One lease, so the refused open with the device key left none behind.
  ASSERT_EQ(service_->leases().size(), 1u);

  // A renewal keeps the session; the exit's Ack carries the new expiry.
  auto renewed = json_of(call("POST", "credentials", token, *device_key_, {}, ask.dump()));
  // The same body, with the same nonce and key thumbprint, gives the same session, which is how
  // the exit can extend the lease instead of opening another.
  EXPECT_EQ(renewed["session"], credential["session"]);
  auto renew = lease("renew", renewed, *lease_key);
  ASSERT_EQ(renew.status, 200) << renew.body;
  EXPECT_EQ(json_of(renew)["expiresAt"], renewed["expiresAt"]);

  auto* exit = service_->exit("exit-1");
  // While down, the exit gives a transport error and no HTTP status. The close after it comes back
  // succeeds, so the lease outlived both the outage and the failed close.
  exit->set_down(true);
  EXPECT_NE(lease("close", renewed, *lease_key).error, "");
  exit->set_down(false);
  EXPECT_EQ(lease("close", renewed, *lease_key).status, 200);
  EXPECT_TRUE(service_->leases().empty());
  // Nothing is left to close, which the exit reports as a conflict and not as success.
  EXPECT_EQ(lease("close", renewed, *lease_key).status, 409);
  exit->script({.status = 500, .status_count = 1});
  EXPECT_EQ(lease("open", renewed, *lease_key).status, 500);
  // The ":scheme" pseudo-header does not exist in HTTP/1.1, so finding it shows that these calls
  // came over HTTP/2. A call without it would make at() throw.
  for (const auto& seen : exit->calls()) EXPECT_EQ(seen.headers.at(":scheme"), "https");
  // Seven lease calls were made, one of them while the exit was down, which leaves six that got an
  // answer.
  EXPECT_GE(exit->connections(), 6u);
}

}  // namespace
}  // namespace qv::local_service
