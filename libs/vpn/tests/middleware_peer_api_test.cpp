#include "qv/vpn/middleware_peer_api.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "log_capture.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/log.hpp"
#include "qv/local_service/local_service.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/vpn/endpoint.hpp"
#include "qv/vpn/peer.hpp"

// Offers and releases through MiddlewarePeerApi against the local service.
namespace qv::vpn {
namespace {

using namespace std::chrono_literals;
using K = PolicyKind;

const api::ConnectRequest kRequest{"local", true, false, false};
constexpr const char* kToken = "user-token";

class MiddlewarePeerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Offers name a server on a documentation address: one on loopback is refused.
    local_service::LocalService::Options options;
    options.locations.front().servers.front().address = "192.0.2.10";
    auto started = local_service::LocalService::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    service_ = std::move(*started);
    system_trust::trust_only(service_->ca_file());
    api::MiddlewareClient::HttpSettings settings;
    settings.total_timeout = 60s;  // a hanging answer outlasts every test
    auto client = api::MiddlewareClient::create(service_->base_url(), "qv-test", settings);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    api_.emplace(std::make_shared<const api::MiddlewareClient>(std::move(*client)), pool_);
  }

  // Runs `op` on the test's context until it ends.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(context_, std::move(op), [&out](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      out.emplace(std::move(value));
    });
    context_.restart();
    context_.run();
    return std::move(*out);
  }

  Result<Offer> offer(TransportPolicy phase, base::CancelToken cancel = {}) {
    return run(offer_for_policy({*api_, leases_, clock_}, kToken, kRequest, phase, cancel));
  }

  // The JSON bodies of the requests to `path`, in order.
  std::vector<nlohmann::json> bodies(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : service_->requests()) {
      if (request.path == path) out.push_back(nlohmann::json::parse(request.body));
    }
    return out;
  }

  std::unique_ptr<local_service::LocalService> service_;
  asio::io_context context_;
  asio::thread_pool pool_{2};
  base::SteadyClock clock_;
  LeaseMemory leases_;
  std::optional<MiddlewarePeerApi> api_;
};

TEST_F(MiddlewarePeerApiTest, WireGuardOfferThroughVersionTwo) {
  const auto offer = this->offer({K::ChosenWireGuard});
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  EXPECT_EQ(offer->api, Api::V2);
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].headers.at("authorization"), "Bearer user-token");
  const auto body = bodies("/v2/vpn/connect").at(0);
  EXPECT_EQ(body["location"], "local");
  ASSERT_EQ(service_->issued().size(), 1u);
  EXPECT_EQ(body["client_public_key"], service_->issued()[0].public_key);

  // The offer configures a tunnel to the service's WireGuard server.
  ASSERT_FALSE(offer->endpoints.empty());
  const auto config = tunnel_config(offer->private_key.view(), offer->endpoints[0].endpoint);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->public_key, *tunnel::Key::from_base64(service_->wireguard_public_key()));

  const PeerToRelease peer = offer->peer(kRequest.location);
  EXPECT_TRUE(run(api_->disconnect_v2(kToken, peer.public_key, peer.location)).has_value());
  EXPECT_TRUE(service_->issued().empty());
}

TEST_F(MiddlewarePeerApiTest, FallsBackToVersionOneWhenVersionTwoIsMissing) {
  service_->script("POST", "/v2/vpn/connect", {.status = 404, .body = R"({"detail":"Not Found"})"});
  const auto offer = this->offer({K::WireGuard});
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  EXPECT_EQ(offer->api, Api::V1);
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v2/vpn/connect");
  EXPECT_EQ(requests[1].path, "/vpn/connect");
  EXPECT_TRUE(tunnel_config(offer->private_key.view(), offer->endpoints.at(0).endpoint));

  const PeerToRelease peer = offer->peer(kRequest.location);
  EXPECT_TRUE(run(api_->disconnect(kToken, peer.public_key, peer.location)).has_value());
  EXPECT_TRUE(service_->issued().empty());
}

TEST_F(MiddlewarePeerApiTest, OpenVpnOfferSendsItsCertificateRequestAndReplacesTheLease) {
  const auto first = offer({K::ChosenOpenVpn});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(first->lease_id.has_value());
  EXPECT_TRUE(first->private_key.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(leases_.held(api::Protocol::OpenVpn), std::vector{*first->lease_id});
  const auto first_body = bodies("/v2/vpn/connect").at(0);
  EXPECT_EQ(first_body["protocol"], "openvpn");
  EXPECT_TRUE(
      first_body["csr"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_FALSE(first_body.contains("replaces"));

  // The service signed the request: the endpoint's OpenVPN transport carries a certificate.
  const auto steps = first->steps({K::ChosenOpenVpn}, 0, std::nullopt);
  ASSERT_TRUE(steps.has_value()) << steps.error().text();
  const auto& engine = std::get<OfferStep::Engine>(steps->at(0).value);
  const auto& openvpn = std::get<api::Transport::OpenVpn>(engine.transport->value);
  EXPECT_TRUE(openvpn.cert.starts_with("-----BEGIN CERTIFICATE-----")) << openvpn.cert;

  const auto second = offer({K::OpenVpnTcp443});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(bodies("/v2/vpn/connect").at(1)["replaces"], nlohmann::json::array({*first->lease_id}));
  EXPECT_EQ(leases_.held(api::Protocol::OpenVpn), std::vector{*second->lease_id});
  ASSERT_EQ(service_->issued().size(), 1u);
  EXPECT_EQ(service_->issued()[0].lease_id, *second->lease_id);

  EXPECT_TRUE(run(api_->disconnect_lease_v2(kToken, *second->lease_id, "local")).has_value());
  EXPECT_TRUE(service_->issued().empty());
}

TEST_F(MiddlewarePeerApiTest, ADroppedCallMakesNoRequest) {
  { auto unused = api_->connect_v2(kRequest, kToken, "key"); }
  { auto unused = api_->disconnect_lease_v2(kToken, "lease", "local"); }
  pool_.join();
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(MiddlewarePeerApiTest, CancellingEndsTheRequestInFlight) {
  local_service::ScriptedAnswer hang;
  hang.hang = true;
  service_->script("POST", "/v2/vpn/connect", hang);
  base::CancelSource cancel;
  std::thread canceller([this, cancel]() mutable {
    service_->wait_for_requests(1, 10s);
    cancel.cancel();
  });
  base::log::Capture log;
  const auto started = std::chrono::steady_clock::now();
  const auto offer = this->offer({K::ChosenWireGuard}, cancel.token());
  canceller.join();
  EXPECT_EQ(offer.error(), Error(Error::Cancelled{}));
  // The transfer saw its stop: the pool is free long before the 60 s time-out.
  pool_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_TRUE(log.records().empty()) << "no fall-back after a cancellation";
}

TEST_F(MiddlewarePeerApiTest, APeerIssuedForACancelledOfferIsReleased) {
  // The service issues the peer only after the attempt was given up.
  local_service::ScriptedAnswer late;
  late.delay = 500ms;
  late.own_answer = true;
  struct Case {
    const char* name;
    TransportPolicy phase;
    std::vector<local_service::ScriptedAnswer> answers;  // to "/v2/vpn/connect", then "/vpn/connect"
  };
  const Case cases[] = {
      {"WireGuard, version 2", {K::ChosenWireGuard}, {late}},
      {"WireGuard, version 1", {K::WireGuard}, {{.status = 404, .body = "{}"}, late}},
      {"OpenVPN lease", {K::ChosenOpenVpn}, {late}},
  };
  for (const auto& [name, phase, answers] : cases) {
    SCOPED_TRACE(name);
    service_->clear_requests();
    service_->script("POST", "/v2/vpn/connect", answers[0]);
    if (answers.size() > 1) service_->script("POST", "/vpn/connect", answers[1]);
    base::CancelSource cancel;
    std::thread canceller([this, cancel, count = answers.size()]() mutable {
      service_->wait_for_requests(count, 10s);
      cancel.cancel();
    });
    const auto offer = this->offer(phase, cancel.token());
    canceller.join();
    EXPECT_EQ(offer.error(), Error(Error::Cancelled{}));
    // The release follows the late answer; the service may still be handling it.
    EXPECT_TRUE(service_->wait_for_requests(answers.size() + 1, 15s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!service_->issued().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(service_->issued().empty()) << service_->issued().size() << " left issued";
  }
}

}  // namespace
}  // namespace qv::vpn
