/*
 * Exercises a running service over real HTTPS connections. The fixture starts a service before
 * each test; the tests queue scripted answers on it, send requests with the libcurl client, and
 * check both what the client received and what the service recorded. Scripts are consumed one per
 * matching request, so they have to be queued before the request they answer. The last test runs
 * its clients on threads of their own, because a blocked request would otherwise keep the test
 * from calling stop().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "service_fixture.hpp"

namespace qv::local_service {
namespace {

ScriptedAnswer reply(int status, std::string body, std::string content_type = "application/json") {
  ScriptedAnswer scripted;
  scripted.status = status;
  scripted.body = std::move(body);
  scripted.content_type = std::move(content_type);
  return scripted;
}

// Takes a finished script by value, so it can wrap the result of reply() and change nothing but
// the delay.
ScriptedAnswer delayed(std::chrono::milliseconds delay, ScriptedAnswer scripted) {
  scripted.delay = delay;
  return scripted;
}

ScriptedAnswer hanging() {
  ScriptedAnswer scripted;
  scripted.hang = true;
  return scripted;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so the caller's check of the content fails.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(LocalServiceTest, StartsOnAFreePortWithItsCaWritten) {
  EXPECT_NE(service_->port(), 0);
  EXPECT_EQ(service_->base_url(), "https://127.0.0.1:" + std::to_string(service_->port()));
  EXPECT_TRUE(file_text(service_->ca_file()).starts_with("-----BEGIN CERTIFICATE-----\n"));
  const auto dir = service_->ca_file().parent_path();
  // This is an equality, so any permission for group or others fails the test, as does a missing
  // owner right.
  EXPECT_EQ(std::filesystem::status(dir / "server-key.pem").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const HttpsAnswer answer = send_https(request("GET", "/nothing/here"));
  // Checked first, so that a connection or TLS failure shows libcurl's text instead of a puzzling
  // status 0.
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(json_of(answer)["detail"], "Not Found");
}

TEST_F(LocalServiceTest, ItsCertificateCarriesTheProductHostsAndTheExtraNames) {
  LocalService::Options options;
  options.host_names = {"service.test"};
  // Replaces the service that SetUp started, so the port and CA file must be read from service_
  // after this call.
  start(options);
  struct Case {
    std::string host;
    bool trusted;
  };
  for (const auto& [host, trusted] :
       {Case{"api.quorvel.com", true}, Case{"www.quorvel.com", true},
        Case{"updates.quorvel.com", true}, Case{"service.test", true}, Case{"other.test", false}}) {
    const std::string port = std::to_string(service_->port());
    HttpsRequest get = request("GET", "/");
    get.url = "https://" + host + ":" + port + "/";
    // Maps the name to the loopback address without DNS, while libcurl still checks the
    // certificate against the name in the URL.
    get.resolve = {host + ":" + port + ":127.0.0.1"};
    const HttpsAnswer answer = send_https(get);
    // A trusted name gets through the handshake and meets the 404 for "/"; for other.test the
    // handshake fails, so no HTTP status arrives.
    EXPECT_EQ(answer.status, trusted ? 404 : 0) << host << ": " << answer.error;
  }
}

TEST_F(LocalServiceTest, ScriptedAnswersAreServedInOrderBeforeTheServiceLogic) {
  const std::string path = "/v2/vpn/connect";
  service_->script("POST", path, reply(503, R"({"detail":"busy"})"));
  service_->script("POST", path, reply(409, "conflict", "text/plain"));
  service_->script("POST", path, delayed(200ms, reply(200, "{}")));
  // Never consumed here: scripts belong to a method and a path together, so the fourth POST below
  // must not get this 418.
  service_->script("GET", path, reply(418, {}));

  struct Expected {
    long status;
    std::string body;
  };
  for (const auto& [status, body] :
       {Expected{503, R"({"detail":"busy"})"}, Expected{409, "conflict"}}) {
    const HttpsAnswer answer = send_https(request("POST", path, "{}"));
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, body);
  }
  // Read before sending, so the measured time includes the whole scripted delay.
  const auto before = Clock::now();
  const HttpsAnswer delayed = send_https(request("POST", path, "{}"));
  EXPECT_GE(Clock::now() - before, 200ms);
  EXPECT_EQ(delayed.status, 200);
  EXPECT_EQ(delayed.body, "{}");

  // The queue is used up: the service's own logic answers (here a missing location).
  const HttpsAnswer own = send_https(request("POST", path, "{}"));
  EXPECT_EQ(own.status, 422);
  EXPECT_EQ(json_of(own)["detail"][0]["loc"], nlohmann::json::array({"body", "location"}));
}

TEST_F(LocalServiceTest, RecordsEveryRequestWithQueryLowerCaseHeadersAndBody) {
  HttpsRequest post =
      request("POST", "/vpn/disconnect?public_key=a%2Bb&location=local", "{\"x\":1}");
  post.headers.push_back("X-Trace-ID: abc");
  send_https(post);
  // The empty token makes request() leave out the Authorization header, which the last header
  // check relies on.
  send_https(request("GET", "/api/latest?product=quorvel", {}, {}));

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/vpn/disconnect");
  // The query is recorded as sent: %2B is not decoded to a plus sign.
  EXPECT_EQ(requests[0].query, "public_key=a%2Bb&location=local");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer user-token");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("x-trace-id"), "abc");
  EXPECT_FALSE(requests[0].headers.contains("remote_addr"));
  EXPECT_EQ(requests[0].body, "{\"x\":1}");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].query, "product=quorvel");
  EXPECT_FALSE(requests[1].headers.contains("authorization"));

  service_->clear_requests();
  EXPECT_TRUE(service_->requests().empty());
  // Clearing also restarts the count that wait_for_requests compares with, so the two earlier
  // requests no longer satisfy it.
  EXPECT_FALSE(service_->wait_for_requests(1, 1ms));
}

TEST_F(LocalServiceTest, StopEndsHangingAndDelayedRequestsWithoutAnAnswer) {
  service_->script("POST", "/v2/vpn/connect", hanging());
  service_->script("POST", "/vpn/connect", delayed(1h, reply(200, "{}")));
  auto hanging = std::async(std::launch::async,
                            [&] { return send_https(request("POST", "/v2/vpn/connect", "{}")); });
  auto delayed = std::async(std::launch::async,
                            [&] { return send_https(request("POST", "/vpn/connect", "{}")); });
  // Both requests must have reached the service before stop(), or the test would only show refused
  // connections.
  ASSERT_TRUE(service_->wait_for_requests(2, 10s));

  const auto before = Clock::now();
  service_->stop();
  EXPECT_LT(Clock::now() - before, 5s);  // bounded by the server, not by the scripts
  // A second stop() on a stopped service has to be harmless.
  service_->stop();

  for (auto* client : {&hanging, &delayed}) {
    const HttpsAnswer answer = client->get();
    // The connection ended without an HTTP answer, so the client reports an error instead of a
    // status.
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.error, "");
  }
}

}  // namespace
}  // namespace qv::local_service
