/*
 * Tests the browser, pairing and account clients in two ways. With FakeTransport the answers are
 * scripted, so the tests pin how a status and body map to a value or an error, and which request
 * was sent. With the BrowserApiService fixture the clients talk to a local service, where leases,
 * proofs, connection reuse and revocation take real effect. run carries a call through to its
 * result, so a test reads as a plain sequence of steps.
 */
#include "qv/browser_core/browser_api.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <nlohmann/json.hpp>

#include "qv/browser_core/account_api.hpp"
#include "qv/browser_core/pairing_api.hpp"
#include "qv/browser_core/validation.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/local_service/local_service.hpp"
#include "run_call.hpp"

namespace qv::browser_core {
namespace {

using test_support::run;

// Answers from a script, recording what was sent.
class FakeTransport final : public HTTPTransport {
 public:
  struct Sent {
    HttpRequest request;
    bool unpooled = false;
  };
  // A missing body stands for one that could not be delivered, which is not the same as an empty
  // string.
  void answer(std::uint16_t status, std::optional<std::string> body) {
    answers_.push_back(HttpResponse{status, std::move(body)});
  }
  asio::awaitable<Result<HttpResponse, TransportError>> send(HttpRequest request) override {
    co_return next(std::move(request), false);
  }
  asio::awaitable<Result<HttpResponse, TransportError>> sendUnpooled(HttpRequest request) override {
    co_return next(std::move(request), true);
  }
  std::vector<Sent> sent;

 private:
  // Both send methods draw on one queue, so the script follows the order of attempts whichever way
  // they go out. The request is recorded before the queue is checked, so sent also holds calls
  // that had no answer; those end in a TransportError instead of a wait.
  Result<HttpResponse, TransportError> next(HttpRequest request, bool unpooled) {
    sent.push_back({std::move(request), unpooled});
    if (answers_.empty()) return unexpected(TransportError{"no answer scripted"});
    auto out = answers_.front();
    answers_.pop_front();
    return out;
  }
  std::deque<HttpResponse> answers_;
};

std::string server_json(int i, std::int64_t port = 443) {
  return nlohmann::json{{"id", "s" + std::to_string(i)},
                        {"country", "DE"},
                        {"city", "F"},
                        {"code", "de"},
                        {"host", "exit.test"},
                        {"port", port},
                        {"available", true},
                        {"probeUrl", "https://probe.test/x"}}
      .dump();
}

// bad_at gives one server port 0, below validateServer's minimum of 1. The default -1 matches no
// index, so every server is good.
std::string catalog(int count, int bad_at = -1) {
  std::string out = R"({"servers":[)";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += server_json(i, i == bad_at ? 0 : 443);
  }
  return out + "]}";
}

// There is no issuedAt, renewAt or authorizationSeconds here, so validateCredential would refuse
// this for a server with a lease. The client calls tested with it do not run that check.
Credential leased() {
  Credential c;
  c.username = "u";
  c.password = "p";
  c.expiresAt = 1'700'000'600'000;
  c.host = "exit.test";
  c.port = 443;
  c.mode = 1;
  c.node = "s0";
  c.leaseVersion = 1;
  c.session = std::string(64, 'a');
  return c;
}

std::string ack(std::int64_t version, const std::string& session, double expires) {
  return nlohmann::json{{"version", version}, {"session", session}, {"expiresAt", expires}}.dump();
}

class BrowserApiAnswers : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  BrowserAPI api_{"https://api.test/browser", transport_, std::nullopt};
};

// A string under "error" wins over "message", and an "error" of another type blocks the fallback:
// the second case ends in the default sign-in text, not in "m". A body that is no JSON yields a
// text with the status. Status 0 marks an answer that HTTP did not refuse but that could not be
// used, such as a 200 without a body or with fields missing.
TEST_F(BrowserApiAnswers, RefusalsAndTheirMessages) {
  const struct {
    std::uint16_t status;
    std::optional<std::string> body;
    BrowserAPIError expected;
  } cases[] = {
      {401, R"({"error":"Token revoked."})", BrowserAPIError::unauthorized("Token revoked.")},
      {401, R"({"error":{"x":1},"message":"m"})",
       BrowserAPIError::unauthorized("Please sign in again.")},
      {401, R"({"message":"m"})", BrowserAPIError::unauthorized("m")},
      {500, "<html>oops</html>", BrowserAPIError::failed("Service unavailable (500).", 500)},
      {409, R"({"error":"Lease gone."})", BrowserAPIError::failed("Lease gone.", 409)},
      {502, std::nullopt,
       BrowserAPIError::failed("Service unavailable (502).", 502)},  // over the cap
      {200, std::nullopt, BrowserAPIError::failed("Unexpected response from Quorvel.", 0)},
      {200, R"({"email":"e"})", BrowserAPIError::failed("Unexpected response from Quorvel.", 0)},
  };
  for (const auto& c : cases) {
    transport_->answer(c.status, c.body);
    auto got = run(api_.session(base::SecureString("t")));
    ASSERT_FALSE(got) << c.status;
    // std::get throws if the error variant holds another type, so this checks the kind of error as
    // well as its content.
    EXPECT_EQ(std::get<BrowserAPIError>(got.error()), c.expected) << c.status;
  }
  EXPECT_TRUE(BrowserAPIError::failed("x", 409).isDenial());
  EXPECT_TRUE(BrowserAPIError::unauthorized("x").isDenial());
  EXPECT_FALSE(BrowserAPIError::failed("x", 404).isDenial());
  EXPECT_FALSE(BrowserAPIError::failed("x", 500).isDenial());
}

TEST_F(BrowserApiAnswers, CatalogueLimitsAndValidation) {
  transport_->answer(200, catalog(100));
  auto hundred = run(api_.servers(base::SecureString("t")));
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->size(), 100u);
  transport_->answer(200, catalog(101, 0));  // refused before any server is checked
  auto too_many = run(api_.servers(base::SecureString("t")));
  ASSERT_FALSE(too_many);
  // Both refusals in this test have the same text; only the error type tells the size limit, a
  // BrowserAPIError, from validateServer's QVError. Server 0 is bad here, so checking servers
  // before the count would show up as a QVError.
  EXPECT_EQ(std::get<BrowserAPIError>(too_many.error()),
            BrowserAPIError::failed("Invalid server catalog.", 0));
  transport_->answer(200, catalog(5, 2));
  auto third_bad = run(api_.servers(base::SecureString("t")));
  ASSERT_FALSE(third_bad);
  EXPECT_EQ(std::get<QVError>(third_bad.error()).message(), "Invalid server catalog.");
  ASSERT_EQ(transport_->sent.size(), 3u);
  EXPECT_EQ(transport_->sent[0].request.url, "https://api.test/browser/v1/servers");
  EXPECT_EQ(transport_->sent[0].request.timeout, std::chrono::milliseconds(8000));
  for (const auto& [name, value] : transport_->sent[0].request.headers) {
    EXPECT_NE(name, "X-Quorvel-Proof");  // no prover, no proof
  }
}

TEST_F(BrowserApiAnswers, CredentialBodyAndNonce) {
  // The body is compared as text, so key order matters, and absent optionals leave out their keys
  // instead of writing null.
  EXPECT_EQ((CredentialRequest{"n", 6, {}, {}, {}}.body()), R"({"node":"n","mode":6})");
  EXPECT_EQ(
      (CredentialRequest{"n", 6, "x", "t", 2}.body()),
      R"({"node":"n","mode":6,"sessionNonce":"x","leaseKeyThumbprint":"t","identityEpoch":2})");
  auto reply = nlohmann::json::parse(encode(leased()));
  reply["sessionNonce"] = "theirs";
  // The result carries the nonce of the request, not the one in the reply: "theirs" must give way
  // to "mine", and when none was asked for, none comes back.
  for (const std::optional<std::string>& nonce :
       {std::optional<std::string>("mine"), std::optional<std::string>()}) {
    transport_->answer(200, reply.dump());
    auto got = run(api_.credential(base::SecureString("t"), {"s0", 1, nonce, {}, {}}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sessionNonce, nonce);
  }
  EXPECT_EQ(transport_->sent.back().request.body, R"({"node":"s0","mode":1})");
}

// Open needs the exact expiry, so one millisecond off fails, while close accepts it. A renewal
// acknowledged with version 2 fails. A 421 leads to one second try through sendUnpooled, and a
// second 421 is reported as the error; a 401 gets no second try.
TEST_F(BrowserApiAnswers, LeaseAcknowledgementsAndTheRetry) {
  const auto c = leased();
  const std::string session = *c.session;
  const struct {
    const char* name;
    std::string action;
    std::vector<std::pair<std::uint16_t, std::string>> answers;
    std::optional<BrowserAPIError> error;
    std::vector<bool> unpooled;
  } cases[] = {
      {"matching open", "open", {{200, ack(1, session, c.expiresAt)}}, std::nullopt, {false}},
      {"one ms off",
       "open",
       {{200, ack(1, session, c.expiresAt + 1)}},
       BrowserAPIError::failed("The exit did not acknowledge the authorization window.", 0),
       {false}},
      {"one ms off on close",
       "close",
       {{200, ack(1, session, c.expiresAt + 1)}},
       std::nullopt,
       {false}},
      {"version 2",
       "renew",
       {{200, ack(2, session, c.expiresAt)}},
       BrowserAPIError::failed("The exit did not acknowledge the authorization window.", 0),
       {false}},
      {"421 then 200",
       "renew",
       {{421, "{}"}, {200, ack(1, session, c.expiresAt)}},
       std::nullopt,
       {false, true}},
      {"421 twice",
       "renew",
       {{421, "{}"}, {421, "{}"}},
       BrowserAPIError::failed("Service unavailable (421).", 421),
       {false, true}},
      {"401 is not retried",
       "open",
       {{401, "{}"}},
       BrowserAPIError::unauthorized("Please sign in again."),
       {false}},
  };
  for (const auto& k : cases) {
    // The cases share one transport, so the record is emptied to make the counts and indexes below
    // refer to this case alone.
    transport_->sent.clear();
    for (const auto& [status, body] : k.answers) transport_->answer(status, body);
    auto got = run(api_.leaseControl(c, k.action, std::nullopt));
    if (k.error) {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(std::get<BrowserAPIError>(got.error()), *k.error) << k.name;
    } else {
      EXPECT_TRUE(got) << k.name;
    }
    ASSERT_EQ(transport_->sent.size(), k.unpooled.size()) << k.name;
    for (std::size_t i = 0; i < k.unpooled.size(); ++i) {
      EXPECT_EQ(transport_->sent[i].unpooled, k.unpooled[i]) << k.name;
      EXPECT_EQ(transport_->sent[i].request.url, "https://exit.test:443/v1/lease/" + k.action);
      // No lease key: no proof, but the account header.
      ASSERT_EQ(transport_->sent[i].request.headers.size(), 1u);
      EXPECT_EQ(transport_->sent[i].request.headers[0].first, "X-Quorvel-Account");
    }
  }
  auto no_session = c;
  no_session.session.reset();
  // A good answer is queued, so the failure comes from the missing session and not from an empty
  // script.
  transport_->answer(200, ack(1, session, c.expiresAt));
  EXPECT_FALSE(run(api_.leaseControl(no_session, "open", std::nullopt)));
}

// Against the local service over real HTTPS and HTTP/2 exits.
class BrowserApiService : public ::testing::Test {
 protected:
  // The order matters: the service must run before its CA file and base URL can be asked for, the
  // CA must be trusted before the first HTTPS call, and the device key must exist before sign_in
  // sends its thumbprint. A failed ASSERT here makes the framework skip the test body.
  void SetUp() override {
    local_service::LocalService::Options options;
    local_service::BrowserExitOptions exit;
    exit.host_name = "127.0.0.1";
    // These two values fit the rules of validateServer: 300 lies between 60 and 900, and 200 is
    // below 300.
    exit.lease->authorizationSeconds = 300;
    exit.lease->renewAfterSeconds = 200;
    options.browser.exits = {exit};
    auto started = local_service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    system_trust::trust_only(service_->ca_file());
    transport_ = std::make_shared<CurlTransport>(pool_);
    auto key = ProofKey::generate(false);
    ASSERT_TRUE(key);
    device_ = std::make_shared<ProofKey>(*key);
    // The prover captures its own shared_ptr, so the key lives as long as the prover, whatever
    // becomes of the fixture.
    const auto device = device_;
    api_.emplace(
        service_->base_url() + "/browser", transport_,
        Prover([device](std::string_view method, std::string_view url, std::string_view bearer) {
          return device->proof(method, url, bearer, std::chrono::system_clock::now(),
                               system_random()->uuid());
        }));
    token_ = sign_in();
  }

  // Plays both sides of a device sign-in: ask for a code, approve it directly in the service in
  // place of the user, then poll for the token. The approval must come before the poll, which
  // would otherwise be pending and yield an empty token. EXPECT is used because ASSERT needs a
  // function that returns void.
  base::SecureString sign_in() {
    HttpRequest start;
    start.method = api::http::Method::Post;
    start.url = service_->base_url() + "/api/auth/device-code";
    start.body = nlohmann::json{{"deviceFingerprint", "f"},
                                {"deviceName", "n"},
                                {"osInfo", "o"},
                                {"appVersion", "1"},
                                {"deviceKeyThumbprint", device_->thumbprint()}}
                     .dump();
    auto started = run(transport_->send(start));
    EXPECT_TRUE(started && started->body);
    const auto code = nlohmann::json::parse(*started->body);
    EXPECT_TRUE(
        service_->decide_device_code(code["userCode"], local_service::DeviceCodeState::approved));
    HttpRequest poll;
    poll.method = api::http::Method::Post;
    poll.url = service_->base_url() + "/api/auth/device-code/poll";
    poll.body =
        nlohmann::json{{"deviceCode", code["deviceCode"]}, {"userCode", code["userCode"]}}.dump();
    auto polled = run(transport_->send(poll));
    EXPECT_TRUE(polled && polled->body);
    return base::SecureString(nlohmann::json::parse(*polled->body).value("token", ""));
  }

  // Members are destroyed in reverse order, so transport_, which is built on this pool, goes
  // before the pool and before the service it talks to. api_ is optional because its URL is known
  // only once SetUp has started the service.
  asio::thread_pool pool_{2};
  std::unique_ptr<local_service::LocalService> service_;
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<ProofKey> device_;
  std::optional<BrowserAPI> api_;
  base::SecureString token_;
};

// Follows one credential through its life: issued, opened, renewed, closed, closed again, and at
// last the account token revoked. Later steps need the state left by earlier ones, so revocation,
// which makes token_ useless, has to come last.
TEST_F(BrowserApiService, SessionCatalogueCredentialAndLeaseLifeCycle) {
  auto account = run(api_->session(token_));
  ASSERT_TRUE(account) << user_message(account.error(), "?");
  EXPECT_EQ(account->email, "browser@quorvel.test");
  auto servers = run(api_->servers(token_));
  ASSERT_TRUE(servers) << user_message(servers.error(), "?");
  ASSERT_EQ(servers->size(), 1u);
  const Server& exit = servers->front();
  ASSERT_TRUE(exit.lease);

  auto lease_key = ProofKey::generate(false);
  ASSERT_TRUE(lease_key);
  auto credential =
      run(api_->credential(token_, {exit.id, 1, "nonce-1", lease_key->thumbprint(), std::nullopt}));
  ASSERT_TRUE(credential) << user_message(credential.error(), "?");
  const auto now_ms = static_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  // The clock is read after the answer arrives. With a lease of 300 seconds the expiry must lie
  // more than 5 and at most 360 seconds ahead of it.
  EXPECT_TRUE(validateCredential(*credential, exit, 1, now_ms));

  auto* control = service_->exit(exit.id);
  ASSERT_TRUE(run(api_->leaseControl(*credential, "open", *lease_key)));
  ASSERT_EQ(service_->leases().size(), 1u);
  // A lease proof by another key is refused.
  auto other = ProofKey::generate(false);
  auto refused = run(api_->leaseControl(*credential, "renew", *other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<BrowserAPIError>(refused.error()).kind(), BrowserAPIError::Kind::unauthorized);

  // A 421 on the pooled connection is retried on a fresh one.
  const auto before = control->connections();
  control->script({.misdirected_on_reused = 1});
  ASSERT_TRUE(run(api_->leaseControl(*credential, "renew", *lease_key)));
  const auto calls = control->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].status, 421);
  EXPECT_EQ(calls.back().status, 200);
  EXPECT_NE(calls.back().connection, calls[calls.size() - 2].connection);
  EXPECT_EQ(control->connections(), before + 1);
  // Equal proof headers show that the retry sends the same request again, with no new proof made.
  EXPECT_EQ(calls.back().headers.at("x-quorvel-proof"),
            calls[calls.size() - 2].headers.at("x-quorvel-proof"));

  ASSERT_TRUE(run(api_->leaseControl(*credential, "close", *lease_key)));
  EXPECT_TRUE(service_->leases().empty());
  // Closing a lease that is already gone is a denial, not a silent success.
  auto gone = run(api_->leaseControl(*credential, "close", *lease_key));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(std::get<BrowserAPIError>(gone.error()).isDenial());

  service_->revoke_browser_tokens();
  auto revoked = run(api_->session(token_));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(std::get<BrowserAPIError>(revoked.error()).kind(), BrowserAPIError::Kind::unauthorized);
}

// The scripted answers for one path are used in order. The large body is 1048577 bytes, one more
// than 1 MiB, and the status decides the message: a 500 is named in it, while without an error
// status the answer is merely unexpected. The third answer is valid JSON of the wrong shape, a
// catalogue where a session is wanted.
TEST_F(BrowserApiService, OversizedAndUndecodableAnswers) {
  local_service::ScriptedAnswer huge;
  huge.body = std::string((1 << 20) + 1, 'x');
  service_->script("GET", "/browser/v1/session", huge);
  huge.status = 500;
  service_->script("GET", "/browser/v1/session", huge);
  service_->script("GET", "/browser/v1/session", {.status = 200, .body = R"({"servers":[]})"});
  const BrowserAPIError expected[] = {
      BrowserAPIError::failed("Unexpected response from Quorvel.", 0),
      BrowserAPIError::failed("Service unavailable (500).", 500),
      BrowserAPIError::failed("Unexpected response from Quorvel.", 0),
  };
  for (const auto& e : expected) {
    auto got = run(api_->session(token_));
    ASSERT_FALSE(got);
    EXPECT_EQ(std::get<BrowserAPIError>(got.error()), e);
  }
}

TEST(PairingApiTest, StartAnswersAndDestinations) {
  const std::string good = R"({"deviceCode":"d","userCode":"U","expiresIn":600,"interval":5,)";
  // The destination must match the API's own origin as text: another host, http, an explicit :443
  // and an upper-case host are refused, though the last two name the same origin. The cases with a
  // missing interval and a quoted expiresIn have a good destination, so their error comes from the
  // field. As with the session call, an "error" of the wrong type blocks "message".
  const struct {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> error;
  } cases[] = {
      {200, good + R"("verificationUriComplete":"https://www.test/device?user_code=U"})",
       std::nullopt},
      {200, good + R"("verificationUriComplete":"https://evil.test/device"})",
       "Invalid sign-in destination."},
      {200, good + R"("verificationUriComplete":"http://www.test/device"})",
       "Invalid sign-in destination."},
      {200, good + R"("verificationUriComplete":"https://www.test:443/device"})",
       "Invalid sign-in destination."},
      {200, good + R"("verificationUriComplete":"https://WWW.test/device"})",
       "Invalid sign-in destination."},
      {200, good + R"("verificationUriComplete":"not a url"})", "Invalid sign-in destination."},
      {200,
       R"({"deviceCode":"d","userCode":"U","expiresIn":600,"verificationUriComplete":"https://www.test/"})",
       "Unexpected response from Quorvel."},
      {200,
       R"({"deviceCode":"d","userCode":"U","expiresIn":"600","interval":5,"verificationUriComplete":"https://www.test/"})",
       "Unexpected response from Quorvel."},
      {400, R"({"error":"Bad device.","message":"m"})", "Bad device."},
      {400, R"({"error":7,"message":"m"})", "Service unavailable (400)."},
      {400, R"({"message":"m"})", "m"},
      {503, "", "Service unavailable (503)."},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer(c.status, c.body);
    PairingAPI api("https://www.test", transport);
    auto got = run(api.start("fp", "Safari on host", "1.0", "thumb"));
    if (c.error) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(std::get<QVError>(got.error()).message(), *c.error) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body;
    }
    // This holds for failures too: a bad answer is judged after one request and is not asked for
    // again.
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].request.url, "https://www.test/api/auth/device-code");
    // Both sides are compared as parsed JSON, so key order is free but an extra or missing key
    // fails. osInfo comes from the client, as start gets no such argument.
    EXPECT_EQ(nlohmann::json::parse(transport->sent[0].request.body),
              (nlohmann::json{{"deviceFingerprint", "fp"},
                              {"deviceName", "Safari on host"},
                              {"osInfo", "Browser extension"},
                              {"appVersion", "1.0"},
                              {"deviceKeyThumbprint", "thumb"}}));
  }
}

// Unclear answers count as pending, so polling can go on: an approval with an empty token,
// "Denied" with a capital, an empty body and an array. An interval is taken only as a whole
// number, so 10 is kept and 1.5 is dropped.
TEST(PairingApiTest, PollAnswers) {
  using P = PairingPoll;
  const std::pair<std::string, PairingPoll> cases[] = {
      {R"({"status":"approved","token":""})", P{P::pending{}}},
      {R"({"status":"approved","token":"t"})", P{P::approved{"t"}}},
      {R"({"status":"pending","interval":10})", P{P::pending{10}}},
      {R"({"status":"pending","interval":1.5})", P{P::pending{}}},
      {R"({"status":"expired"})", P{P::ended{}}},
      {R"({"status":"denied"})", P{P::ended{}}},
      {R"({"status":"Denied"})", P{P::pending{}}},
      {"", P{P::pending{}}},
      {"[1]", P{P::pending{}}},
  };
  for (const auto& [body, expected] : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer(200, body);
    PairingAPI api("https://www.test", transport);
    auto got = run(api.poll({"d", "U", 600, 5, "https://www.test/x"}));
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, expected) << body;
    EXPECT_EQ(transport->sent[0].request.body, R"({"deviceCode":"d","userCode":"U"})");
  }
}

// Runs the pairing client against the service from start to token. The first poll comes before the
// decision and is pending with an interval of 1; the second comes after it and carries the token.
TEST_F(BrowserApiService, DeviceCodeSignInThroughTheClient) {
  PairingAPI pairing(service_->base_url(), transport_);
  auto started = run(pairing.start("fp", "Safari on test", "1.0", device_->thumbprint()));
  ASSERT_TRUE(started);
  auto first = run(pairing.poll(*started));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (PairingPoll{PairingPoll::pending{1}}));
  ASSERT_TRUE(
      service_->decide_device_code(started->userCode, local_service::DeviceCodeState::approved));
  auto approved = run(pairing.poll(*started));
  ASSERT_TRUE(approved);
  const auto* token = std::get_if<PairingPoll::approved>(&approved->value);
  ASSERT_NE(token, nullptr);
  // api_ proves itself with device_, whose thumbprint was given to start, so the new token has to
  // work with it.
  EXPECT_TRUE(run(api_->session(base::SecureString(token->token))));
}

// A 429 outranks the code in its body, and a 200 with success false is still a failure. The code
// may sit at the top or inside "error", but a top-level code that is no string hides the inner
// one, so the 403 case becomes a plain server error with the inner message "m".
TEST(AccountApiTest, AnswerMapping) {
  const DeviceInfo device{"fp", "hw", "macOS 6.1.0", "1.0", "Safari on h"};
  const struct {
    std::uint16_t status;
    std::string body;
    std::optional<AccountError> error;
  } cases[] = {
      {401, R"({"message":"x"})", AccountError::invalidCredentials()},
      {429, R"({"code":"EMAIL_NOT_VERIFIED"})", AccountError::rateLimited()},
      {200, R"({"success":false,"code":"EMAIL_NOT_VERIFIED"})", AccountError::emailNotVerified()},
      {200, R"({"success":false})", AccountError::server("Sign-in failed. Try again.")},
      {200, R"({"success":false,"error":{"code":"DEVICE_FINGERPRINT_CONFLICT"}})",
       AccountError::deviceLimit("This account has reached its device limit.")},
      {422, R"({"code":"DEVICE_LIMIT_EXCEEDED"})",
       AccountError::deviceLimit("Quorvel is unavailable (422).")},
      {500, "<html></html>", AccountError::server("Quorvel is unavailable (500).")},
      {403, R"({"code":7,"error":{"code":"EMAIL_NOT_VERIFIED","message":"m"}})",
       AccountError::server("m")},
      {200, R"({"token":"t"})", AccountError::server("Unexpected response from Quorvel.")},
      {200, R"({"token":"t","user":{"fullName":null,"full_name":"F"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer(c.status, c.body);
    AccountAPI api("https://www.test", transport);
    auto got = run(api.signIn("a@b.test", base::SecureString("pw"), device));
    if (c.error) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(std::get<AccountError>(got.error()), *c.error) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body;
      // Missing strings come back empty, and a null fullName is not replaced by the "F" in
      // full_name.
      EXPECT_EQ(*got, (SignInResult{"t", "", "", std::nullopt}));
    }
    const auto sent = nlohmann::json::parse(transport->sent[0].request.body);
    // The exact count catches a field that is added or lost. The three values below are set by the
    // client, not taken from device.
    EXPECT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent["deviceType"], "mac");
    EXPECT_EQ(sent["deviceFamily"], "Mac");
    EXPECT_EQ(sent["rememberMe"], true);
  }
  EXPECT_EQ(AccountError::rateLimited().errorDescription(),
            "Too many attempts. Wait a minute and try again.");
}

TEST(AccountApiTest, SignOutAndDelete) {
  // A 401 counts as signed out, since the token is no longer accepted anyway; a 500 or 429 leaves
  // that open and returns false.
  const std::pair<std::uint16_t, bool> outs[] = {
      {200, true}, {401, true}, {500, false}, {429, false}};
  for (const auto& [status, expected] : outs) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer(status, "{}");
    AccountAPI api("https://www.test", transport);
    EXPECT_EQ(run(api.signOut(base::SecureString("t"), std::nullopt)), expected) << status;
    EXPECT_EQ(transport->sent[0].request.body, "{}");
    EXPECT_EQ(transport->sent[0].request.url, "https://www.test/api/ios/auth/signout");
  }
  // With nothing scripted the send fails in the transport, and that too must not be reported as
  // signed out.
  auto unreachable = std::make_shared<FakeTransport>();
  EXPECT_FALSE(run(
      AccountAPI("https://www.test", unreachable).signOut(base::SecureString("t"), std::nullopt)));
  auto transport = std::make_shared<FakeTransport>();
  transport->answer(200, "");
  // The temporary AccountAPI lives to the end of the full expression, and run has its result by
  // then. An empty body with status 200 is enough for success.
  ASSERT_TRUE(
      run(AccountAPI("https://www.test", transport).deleteAccount(base::SecureString("t"))));
  EXPECT_EQ(transport->sent[0].request.method, api::http::Method::Delete);
  EXPECT_EQ(transport->sent[0].request.body, "");
  EXPECT_TRUE(transport->sent[0].request.headers.empty());
}

TEST_F(BrowserApiService, SignOutWithADeviceProof) {
  AccountAPI account(service_->base_url(), transport_);
  const auto device = device_;
  Prover prover = [device](std::string_view method, std::string_view url, std::string_view bearer) {
    return device->proof(method, url, bearer, std::chrono::system_clock::now(),
                         system_random()->uuid());
  };
  EXPECT_TRUE(run(account.signOut(token_, prover)));
  // A true result alone could also come from a 401, so this failing session call is what shows
  // that the token was revoked.
  EXPECT_FALSE(run(api_->session(token_)));
}

}  // namespace
}  // namespace qv::browser_core
