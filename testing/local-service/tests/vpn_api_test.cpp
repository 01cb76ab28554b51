/*
 * Exercises the connect and disconnect calls of both API versions over HTTPS and checks the
 * answers against the service's own state. Helpers create the client's side, meaning X25519 keys
 * and signed certificate requests, and verify what comes back with OpenSSL or the ticket library
 * instead of trusting its form. A typical test builds a JSON body, posts it, inspects the offer,
 * then releases the peer or lease and looks at issued(). Tests that need other servers replace the
 * location list before they connect.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>

#include "qv/stealth_proto/ticket.hpp"
#include "service_fixture.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::json;

// Base64 gives 4 characters per started group of 3 bytes: 32 bytes make 4 * (34 / 3) = 44.
// EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  return text;
}

// `size` goes in as the buffer's capacity and comes back as the key's length.
std::string x25519_public_key_of(EVP_PKEY* key) {
  std::array<unsigned char, 32> raw{};
  std::size_t size = raw.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw.data(), &size), 1);
  return base64(raw.data(), size);
}

// The private half is dropped with the key object, because the callers need no more than a valid,
// unique public key.
std::string new_client_public_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  return x25519_public_key_of(key.get());
}

// The public key of a Base64 X25519 private key.
std::string public_key_of(const std::string& private_key) {
  // EVP_DecodeBlock counts padding as data: the 44 characters of a 32-byte key decode to 33 bytes,
  // the last one a zero. The buffer has room for exactly that, and the key is read from the first
  // 32.
  std::array<unsigned char, 33> raw{};
  EXPECT_EQ(EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(private_key.data()),
                            static_cast<int>(private_key.size())),
            33);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), 32), EVP_PKEY_free);
  // An empty string stands for a key that OpenSSL did not accept, so a comparison with a real
  // public key fails.
  return key ? x25519_public_key_of(key.get()) : std::string{};
}

// A P-256 key and a PKCS#10 request for it with an empty subject, as the client enrolls.
struct Enrollment {
  // The deleter is a plain function pointer, so it must be given even while there is no key yet.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string request_pem;
};

// With `forged`, the request names a key other than the one that signed it.
Enrollment enroll(bool forged = false) {
  Enrollment enrollment;
  enrollment.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
  // Version 0 is how PKCS#10 encodes its version 1.
  X509_REQ_set_version(request.get(), 0);
  X509_REQ_set_pubkey(request.get(), enrollment.key.get());
  // The signature covers the public key, so the key has to be set first.
  X509_REQ_sign(request.get(), enrollment.key.get(), EVP_sha256());
  // Swapping the public key after signing leaves the old signature in place. The request still
  // parses, but its signature doesn't match the key it names, which is the second one and the one
  // returned here.
  if (forged) {
    enrollment.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509_REQ_set_pubkey(request.get(), enrollment.key.get());
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_REQ(bio.get(), request.get());
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  enrollment.request_pem.assign(data, static_cast<std::size_t>(size));
  return enrollment;
}

// Verifies `certificate_pem` against the CA file for TLS client use; gives its subject CN.
std::string verified_client_cn(const std::string& certificate_pem,
                               const std::filesystem::path& ca_file, EVP_PKEY* expected_key) {
  // Failures come back as text in place of the name, so a caller's EXPECT_EQ prints the reason.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return "not a certificate";
  if (EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), expected_key) != 1) return "another key";
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // If the CA file can't be loaded the store stays empty, and the verification below fails for
  // want of an issuer.
  X509_STORE_load_file(store.get(), ca_file.c_str());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr);
  // Set after the init call and before the verification, so that a certificate not meant for TLS
  // clients is rejected even when its chain is good.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(context.get()) != 1) {
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }
  // Zero-filled, so a subject without a common name gives an empty string; a name beyond 127
  // characters would be cut.
  std::array<char, 128> name{};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name.data(),
                            static_cast<int>(name.size()));
  return name.data();
}

// Has no client key and no protocol. That suffices for v1, which makes the key pair itself, while
// v2 treats a missing protocol as WireGuard and then demands `client_public_key`.
Json connect_request(const std::string& location = "local") {
  return {{"location", location},
          {"ad_block_enabled", true},
          {"anti_malware_enabled", false},
          {"family_safe_mode_enabled", false}};
}

// inet_pton returns 1 for a valid address, 0 for malformed text and -1 for an unsupported family,
// so the result is compared with 1 instead of tested for non-zero.
bool is_ipv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The keys every endpoint of every answer carries.
void expect_endpoint_head(const Json& endpoint) {
  // These are the values of the default location; tests that configure their own server check its
  // fields themselves.
  EXPECT_EQ(endpoint["endpoint_id"], "local-1");
  EXPECT_EQ(endpoint["server"], "local-1");
  EXPECT_EQ(endpoint["server_endpoint"], "127.0.0.1:51820");
  EXPECT_TRUE(is_ipv4(endpoint["internal_ip"]));
  EXPECT_TRUE(endpoint["internal_ip"].get<std::string>().starts_with("10.64."));
  EXPECT_TRUE(is_ipv6(endpoint["internal_ipv6"]));
  EXPECT_EQ(endpoint["dns"], "10.64.0.1");
  EXPECT_EQ(endpoint["mtu"], 1420);
}

// Whole seconds, the unit of a ticket's `expires`.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Adds helpers for offers from a custom server. They work through the real connect call, so each
// use issues a peer unless the service refuses it.
class LocalServiceVpnApiTest : public LocalServiceTest {
 protected:
  // The ticket's fields when the service's ticket key signed it for `node` and it has not
  // expired at `now`.
  std::optional<stealth_proto::ticket::Ticket> verified_ticket(const Json& text,
                                                               const std::string& node,
                                                               std::uint64_t now = unix_now()) {
    // The key is read back from the service's published text form, so this checks that form too. A
    // value that is not a string, such as a missing ticket, gives no ticket instead of an
    // exception.
    const auto key = stealth_proto::ticket::key_from_text(service_->stealth_public_key());
    EXPECT_TRUE(key) << "the service's ticket key";
    if (!key || !text.is_string()) return std::nullopt;
    return stealth_proto::ticket::verify(text.get<std::string>(), std::vector{*key}, node, now);
  }

  // Offers only `server`, in the location "lab", and asks for a WireGuard offer there.
  HttpsAnswer connect_to_lab(const OfferServer& server) {
    OfferLocation location;
    location.id = "lab";
    location.servers = {server};
    service_->set_locations({location});
    Json body = connect_request("lab");
    // A new key per call makes repeated connects count as separate peers.
    body["client_public_key"] = new_client_public_key();
    return post("/v2/vpn/connect", body);
  }

  // The Tessline transport of the offer of a server "peer-a" with `stealth`.
  Json stealth_transport(const StealthOffer& stealth) {
    OfferServer server;
    server.name = "peer-a";
    server.stealth = stealth;
    // Index 1, because the plain WireGuard transport comes first in the list.
    return json_of(connect_to_lab(server))["endpoints"][0]["transports"][1];
  }
};

TEST_F(LocalServiceVpnApiTest, V2WireGuardConnectGivesAWellFormedOfferThatReleasesOnce) {
  const std::string client_key = new_client_public_key();
  Json body = connect_request();
  body["client_public_key"] = client_key;
  const HttpsAnswer answer = post("/v2/vpn/connect", body);
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  const Json offer = json_of(answer);

  EXPECT_EQ(offer["public_key"], client_key);
  EXPECT_EQ(offer["protocol"], "wireguard");
  // A WireGuard peer is released by its public key, so there is no lease id; OpenVPN and IKEv2
  // offers carry one.
  EXPECT_TRUE(offer["lease_id"].is_null());
  EXPECT_TRUE(offer["connect_attempt_id"].is_string());
  ASSERT_EQ(offer["endpoints"].size(), 1U);
  const Json& endpoint = offer["endpoints"][0];
  expect_endpoint_head(endpoint);
  EXPECT_EQ(endpoint["server_public_key"], service_->wireguard_public_key());
  // Derives the public key from the private one, which proves that the service's two values belong
  // together.
  EXPECT_EQ(public_key_of(service_->wireguard_private_key()), service_->wireguard_public_key());
  EXPECT_TRUE(endpoint["preshared_key"].is_null());
  EXPECT_EQ(endpoint["allowed_ips"], "0.0.0.0/0,::/0");
  EXPECT_EQ(endpoint["transports"], Json::parse(R"([{"kind":"wireguard"}])"));

  // The service's own list must agree with the answer, both in key and in assigned address.
  const auto issued = service_->issued();
  ASSERT_EQ(issued.size(), 1U);
  EXPECT_EQ(issued[0].public_key, client_key);
  EXPECT_EQ(issued[0].internal_ip, endpoint["internal_ip"].get<std::string>());

  const Json release = {{"location", "local"}, {"public_key", client_key}};
  EXPECT_EQ(post("/v2/vpn/disconnect", release).status, 200);
  EXPECT_TRUE(service_->issued().empty());
  // The first release removed the peer, so the same request now finds nothing.
  const HttpsAnswer again = post("/v2/vpn/disconnect", release);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json_of(again)["detail"], "Peer not found");
}

TEST_F(LocalServiceVpnApiTest, V1ConnectIssuesAKeyPairThatTheQueryReleaseGivesBack) {
  const HttpsAnswer answer = post("/vpn/connect", connect_request());
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  const Json offer = json_of(answer);
  // In v1 the service makes the pair and sends the private half along, so the two halves are
  // checked against each other.
  EXPECT_EQ(public_key_of(offer["private_key"]), offer["public_key"].get<std::string>());
  ASSERT_EQ(offer["endpoints"].size(), 1U);
  expect_endpoint_head(offer["endpoints"][0]);
  EXPECT_FALSE(offer["endpoints"][0].contains("transports"));

  std::string encoded;
  for (const char c : offer["public_key"].get<std::string>()) {
    // Base64 uses three characters with a meaning of their own in a URL; a bare '+' would commonly
    // be read as a space. A 32-byte key always ends in '=', so at least one escape occurs.
    // std::string(1, c) gives both sides of the conditional a common type.
    encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  const std::string query = "/vpn/disconnect?public_key=" + encoded + "&location=local";
  EXPECT_EQ(send_https(request("POST", query)).status, 200);
  EXPECT_EQ(send_https(request("POST", query)).status, 404);
}

TEST_F(LocalServiceVpnApiTest, ReleasesOfWhatWasNeverIssuedAnswer404) {
  const std::string unknown_key = new_client_public_key();
  // Nothing has been issued in this test, so the three forms of release must miss. The detail text
  // tells a missing peer from a missing lease.
  struct Case {
    std::string what;
    HttpsRequest release;
    std::string detail;
  };
  const Case cases[] = {
      {"v1 peer", request("POST", "/vpn/disconnect?public_key=abc&location=local"),
       "Peer not found"},
      {"v2 peer",
       request("POST", "/v2/vpn/disconnect",
               Json{{"location", "local"}, {"public_key", unknown_key}}.dump()),
       "Peer not found"},
      {"v2 lease",
       request("POST", "/v2/vpn/disconnect",
               Json{{"lease_id", "0b8f7c1e"}, {"location", "local"}}.dump()),
       "Lease not found"},
  };
  for (const auto& [what, release, detail] : cases) {
    const HttpsAnswer answer = send_https(release);
    EXPECT_EQ(answer.status, 404) << what;
    EXPECT_EQ(json_of(answer)["detail"], detail) << what;
  }
}

TEST_F(LocalServiceVpnApiTest, APeerIsReleasedOnlyWithItsOwnTokenAndLocation) {
  Json body = connect_request();
  body["client_public_key"] = new_client_public_key();
  ASSERT_EQ(post("/v2/vpn/connect", body).status, 200);
  const Json release = {{"location", "local"}, {"public_key", body["client_public_key"]}};
  // Another user's token and a wrong location get the same 404 as an unknown peer. The final 200
  // shows that neither attempt released it.
  EXPECT_EQ(post("/v2/vpn/disconnect", release, "another-user").status, 404);
  EXPECT_EQ(post("/v2/vpn/disconnect",
                 Json{{"location", "elsewhere"}, {"public_key", body["client_public_key"]}})
                .status,
            404);
  EXPECT_EQ(post("/v2/vpn/disconnect", release).status, 200);
}

TEST_F(LocalServiceVpnApiTest, BearerTokensAreChecked) {
  Json body = connect_request();
  EXPECT_EQ(post("/vpn/connect", body).status, 200);  // any token until one is added
  // From here on the token list is enforced, and the default token that just worked would no
  // longer do. A missing token and an unknown one both give 401 but differ in their detail.
  service_->add_token("good");
  struct Case {
    std::string token;
    long status;
    std::string detail;
  };
  for (const auto& [token, status, detail] :
       {Case{"", 401, "Not authenticated"}, Case{"other", 401, "Invalid token"},
        Case{"good", 200, ""}}) {
    const HttpsAnswer answer = post("/vpn/connect", body, token);
    EXPECT_EQ(answer.status, status) << token;
    if (!detail.empty()) {
      EXPECT_EQ(json_of(answer)["detail"], detail) << token;
    }
  }
}

TEST_F(LocalServiceVpnApiTest, UnknownLocationsAndLocationsWithoutV2AreInvalid) {
  OfferLocation v1_only;
  v1_only.id = "v1-only";
  v1_only.v2 = false;
  // The default location stays in the list beside the one without v2.
  service_->set_locations({OfferLocation{}, v1_only});
  Json wireguard = connect_request("nowhere");
  wireguard["client_public_key"] = new_client_public_key();

  struct Case {
    std::string path;
    std::string location;
    long status;
  };
  // A location without v2 looks to a v2 client just like one that doesn't exist, yet still serves
  // v1. The extra client key in the body does not disturb the v1 call.
  for (const auto& [path, location, status] :
       {Case{"/vpn/connect", "nowhere", 400}, Case{"/v2/vpn/connect", "nowhere", 400},
        Case{"/v2/vpn/connect", "v1-only", 400}, Case{"/vpn/connect", "v1-only", 200}}) {
    wireguard["location"] = location;
    const HttpsAnswer answer = post(path, wireguard);
    EXPECT_EQ(answer.status, status) << path << " " << location;
    if (status == 400) {
      EXPECT_EQ(json_of(answer)["detail"], "Invalid location");
    }
  }
}

TEST_F(LocalServiceVpnApiTest, MalformedConnectBodiesAreRefusedWith422) {
  Json bad_key = connect_request();
  bad_key["client_public_key"] = "not a key";
  Json no_csr = connect_request();
  no_csr["protocol"] = "openvpn";
  Json unknown_protocol = connect_request();
  unknown_protocol["protocol"] = "pptp";
  // In order: no JSON, JSON that is not an object, WireGuard without a key, a key that doesn't
  // decode, OpenVPN without a request, an unknown protocol, and a location of the wrong type. They
  // are sent as raw text because the first one could not be built as a Json value.
  for (const std::string& body :
       {std::string("not json"), std::string("[]"), connect_request().dump(), bad_key.dump(),
        no_csr.dump(), unknown_protocol.dump(), std::string(R"({"location": 7})")}) {
    const HttpsAnswer answer = send_https(request("POST", "/v2/vpn/connect", body));
    EXPECT_EQ(answer.status, 422) << body;
    EXPECT_TRUE(json_of(answer).contains("detail")) << body;
  }
}

TEST_F(LocalServiceVpnApiTest, OpenVpnConnectSignsTheRequestAndReplacesHeldLeases) {
  const Enrollment enrollment = enroll();
  Json body = connect_request();
  body["protocol"] = "openvpn";
  body["csr"] = enrollment.request_pem;
  const HttpsAnswer answer = post("/v2/vpn/connect", body);
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  const Json offer = json_of(answer);
  EXPECT_EQ(offer["protocol"], "openvpn");
  const std::string lease = offer["lease_id"];
  EXPECT_FALSE(lease.empty());
  ASSERT_EQ(offer["endpoints"].size(), 1U);
  const Json& endpoint = offer["endpoints"][0];
  expect_endpoint_head(endpoint);
  // The WireGuard server key has no place in an OpenVPN offer.
  EXPECT_FALSE(endpoint.contains("server_public_key"));
  ASSERT_EQ(endpoint["transports"].size(), 1U);
  const Json& transport = endpoint["transports"][0];
  EXPECT_EQ(transport["kind"], "openvpn");
  EXPECT_EQ(transport["address"], "127.0.0.1");
  EXPECT_EQ(transport["udp_ports"], Json::parse("[1194]"));
  EXPECT_EQ(transport["tcp_ports"], Json::parse("[443,1194]"));
  std::ifstream ca_file(service_->ca_file());
  // The offer carries the CA file's full text, so the client can check the server without another
  // source.
  EXPECT_EQ(transport["ca"], std::string(std::istreambuf_iterator<char>(ca_file), {}));
  EXPECT_EQ(transport["server_name"], "local-1");
  EXPECT_TRUE(transport["tls_crypt_v2"].is_string());
  // Checks three things at once: the certificate is for the enrolled key, it chains to the
  // service's CA for client use, and its common name is the lease id.
  EXPECT_EQ(verified_client_cn(transport["cert"], service_->ca_file(), enrollment.key.get()),
            lease);

  // The same request is used again, now naming the held lease. One entry must remain and it must
  // be the new one, so the replacement ended the old lease, whose release then gives 404.
  body["replaces"] = Json::array({lease});
  const Json second = json_of(post("/v2/vpn/connect", body));
  const auto issued = service_->issued();
  ASSERT_EQ(issued.size(), 1U);
  EXPECT_EQ(issued[0].lease_id, second["lease_id"].get<std::string>());
  EXPECT_EQ(post("/v2/vpn/disconnect", Json{{"lease_id", lease}, {"location", "local"}}).status,
            404);
  EXPECT_EQ(
      post("/v2/vpn/disconnect", Json{{"lease_id", second["lease_id"]}, {"location", "local"}})
          .status,
      200);
}

TEST_F(LocalServiceVpnApiTest, OpenVpnConnectRefusesRequestsThatAreNotSignedByTheirKey) {
  Json body = connect_request();
  body["protocol"] = "openvpn";
  // The forged request parses but fails its signature check, while the junk doesn't parse at all.
  // Both must give the same detail prefix and leave nothing issued.
  for (const std::string& request_pem :
       {enroll(/*forged=*/true).request_pem, std::string("junk")}) {
    body["csr"] = request_pem;
    const HttpsAnswer answer = post("/v2/vpn/connect", body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_TRUE(json_of(answer)["detail"].get<std::string>().starts_with("Invalid csr: "));
  }
  EXPECT_TRUE(service_->issued().empty());
}

TEST_F(LocalServiceVpnApiTest, Ikev2ConnectGivesALeaseWithCredentials) {
  Json body = connect_request();
  body["protocol"] = "ikev2";
  const Json offer = json_of(post("/v2/vpn/connect", body));
  EXPECT_EQ(offer["protocol"], "ikev2");
  EXPECT_TRUE(offer["lease_id"].is_string());
  const Json& transport = offer["endpoints"][0]["transports"][0];
  EXPECT_EQ(transport["kind"], "ikev2");
  EXPECT_EQ(transport["server_id"], "local-1");
  EXPECT_FALSE(transport["username"].get<std::string>().empty());
  EXPECT_FALSE(transport["password"].get<std::string>().empty());

  // IKEv2 uses the username and password from the offer, so a certificate request in the same body
  // is refused.
  body["csr"] = enroll().request_pem;
  EXPECT_EQ(post("/v2/vpn/connect", body).status, 422);
}

TEST_F(LocalServiceVpnApiTest, OfferFollowsTheConfiguredServers) {
  OfferServer server;
  server.name = "peer-a";
  // An IPv6 address needs brackets before a port is added, which gives [fd00::7]:40000 below.
  server.address = "fd00::7";
  server.wireguard_port = 40000;
  server.wireguard_public_key = new_client_public_key();
  server.preshared_key = new_client_public_key();
  server.stealth = StealthOffer{.address = "127.0.0.1:8443", .host = "cdn.test", .path = "/ws"};
  server.openvpn.reset();
  const Json endpoint = json_of(connect_to_lab(server))["endpoints"][0];
  EXPECT_EQ(endpoint["server"], "peer-a");
  EXPECT_EQ(endpoint["server_endpoint"], "[fd00::7]:40000");
  EXPECT_EQ(endpoint["server_public_key"], server.wireguard_public_key);
  EXPECT_EQ(endpoint["preshared_key"], *server.preshared_key);
  // A copy, since the ticket differs per connect: it is verified by itself and then removed, so
  // the remaining fields can be compared exactly.
  Json stealth = endpoint["transports"][1];
  ASSERT_TRUE(stealth["ticket"].is_string());
  EXPECT_TRUE(verified_ticket(stealth["ticket"], "peer-a"));
  stealth.erase("ticket");
  EXPECT_EQ(stealth, Json::parse(R"({"kind":"stealth-ws","address":"127.0.0.1:8443",
                                     "host":"cdn.test","path":"/ws"})"));

  // The server has no OpenVPN settings, and such a connect gets the answer of an unknown location.
  Json body = connect_request("lab");
  body["protocol"] = "openvpn";
  body["csr"] = enroll().request_pem;
  const HttpsAnswer no_openvpn = post("/v2/vpn/connect", body);
  EXPECT_EQ(no_openvpn.status, 400);
  EXPECT_EQ(json_of(no_openvpn)["detail"], "Invalid location");
}

TEST_F(LocalServiceVpnApiTest, SignsATicketPerConnectForTheServersNode) {
  const StealthOffer plain{.address = "10.99.0.5:443", .host = "cdn.test", .path = "/ws"};
  // Taken before the connect, so that signing time lies between `before` and the later clock
  // reading. With `before` 1000, signing at 1001 and the check at 1002, `expires` is 4601, within
  // 4600 to 4602.
  const std::uint64_t before = unix_now();
  const Json first = stealth_transport(plain)["ticket"];
  const Json second = stealth_transport(plain)["ticket"];
  const auto ticket = verified_ticket(first, "peer-a");
  ASSERT_TRUE(ticket);
  EXPECT_GE(ticket->expires, before + 3600);
  EXPECT_LE(ticket->expires, unix_now() + 3600);
  const auto again = verified_ticket(second, "peer-a");
  ASSERT_TRUE(again);
  EXPECT_NE(ticket->value, again->value) << "a random value per connect";
  // The signature is good, but the ticket is bound to the server's name and fails for another
  // node.
  EXPECT_FALSE(verified_ticket(first, "peer-b"));

  StealthOffer other_node = plain;
  // An explicit node takes the place of the server's name in the ticket.
  other_node.ticket_node = "elsewhere";
  const Json for_other = stealth_transport(other_node)["ticket"];
  EXPECT_FALSE(verified_ticket(for_other, "peer-a"));
  EXPECT_TRUE(verified_ticket(for_other, "elsewhere"));

  StealthOffer expired = plain;
  // Lifetime 0 makes the ticket expire in the second it is signed, and that second already counts
  // as expired. Verifying it for a time 60 seconds before the test shows that nothing else is
  // wrong with it.
  expired.ticket_lifetime = std::chrono::seconds(0);
  const Json stale = stealth_transport(expired)["ticket"];
  EXPECT_FALSE(verified_ticket(stale, "peer-a"));
  EXPECT_TRUE(verified_ticket(stale, "peer-a", before - 60)) << "well signed, only expired";

  StealthOffer too_long = plain;
  // A node name of 256 characters can't be put into a ticket, so signing fails and the connect
  // answers 500.
  too_long.ticket_node = std::string(256, 'n');
  OfferServer server;
  server.stealth = too_long;
  // The connects above left their peers issued, so the count is compared with its earlier value,
  // not with zero.
  const std::size_t held = service_->issued().size();
  EXPECT_EQ(connect_to_lab(server).status, 500);
  EXPECT_EQ(service_->issued().size(), held) << "no peer held for a refused connect";
}

}  // namespace
}  // namespace qv::local_service
