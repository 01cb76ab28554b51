#include "qv/vpn/peer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"
#include "qv/tunnel/key.hpp"
#include "qv/vpn/request_retry.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;
using api::ApiError;
using K = PolicyKind;

// One call the fake received, with the virtual time it was made at.
struct Call {
  std::string operation{};
  api::ConnectRequest request{};
  base::SecureString token{};
  std::string client_public_key{};
  std::optional<api::Protocol> protocol{};
  std::optional<std::string> certificate_request{};
  std::vector<std::string> replaces{};
  base::Clock::Duration at{};
};

// A PeerApi that answers from scripts and records its calls. A call without a script
// hangs until asio cancels it.
class FakePeerApi final : public PeerApi {
 public:
  explicit FakePeerApi(base::VirtualClock& clock) : clock_(clock), start_(clock.now()) {}

  std::deque<ApiResult<api::ConnectResponse>> v1;
  std::deque<ApiResult<api::ConnectResponseV2>> v2;
  std::deque<ApiResult<api::ConnectResponseV2>> protocol;
  std::vector<Call> calls;

  asio::awaitable<ApiResult<api::ConnectResponse>> connect(api::ConnectRequest request,
                                                           base::SecureString token) override {
    record({"connect", std::move(request), std::move(token)});
    auto answer = co_await next(v1);
    co_return answer;
  }
  asio::awaitable<ApiResult<api::ConnectResponseV2>> connect_v2(
      api::ConnectRequest request, base::SecureString token,
      std::string client_public_key) override {
    record({"connect_v2", std::move(request), std::move(token), std::move(client_public_key)});
    auto answer = co_await next(v2);
    co_return answer;
  }
  asio::awaitable<ApiResult<api::ConnectResponseV2>> connect_protocol_v2(
      api::ConnectRequest request, base::SecureString token, api::Protocol protocol_,
      std::optional<std::string> certificate_request, std::vector<std::string> replaces) override {
    record({"connect_protocol_v2",
            std::move(request),
            std::move(token),
            {},
            protocol_,
            std::move(certificate_request),
            std::move(replaces)});
    auto answer = co_await next(protocol);
    co_return answer;
  }
  asio::awaitable<ApiResult<void>> disconnect(base::SecureString, std::string,
                                              std::string) override {
    co_return ApiResult<void>{};
  }
  asio::awaitable<ApiResult<void>> disconnect_v2(base::SecureString, std::string,
                                                 std::string) override {
    co_return ApiResult<void>{};
  }
  asio::awaitable<ApiResult<void>> disconnect_lease_v2(base::SecureString, std::string,
                                                       std::string) override {
    co_return ApiResult<void>{};
  }

 private:
  void record(Call call) {
    call.at = clock_.now() - start_;
    calls.push_back(std::move(call));
  }

  template <class T>
  asio::awaitable<ApiResult<T>> next(std::deque<ApiResult<T>>& answers) {
    if (answers.empty()) {
      (void)co_await base::sleep_for(clock_, 24h);
      co_return unexpected(ApiError::request_failed("cancelled"));
    }
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }

  base::VirtualClock& clock_;
  base::Clock::Instant start_;
};

api::EndpointV2 peer_endpoint(std::string id) {
  api::EndpointV2 out;
  out.endpoint.endpoint_id = std::move(id);
  out.transports.push_back({api::Transport::WireGuard{}});
  return out;
}

api::ConnectResponse v1_peer_answer() {
  return {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
          "v1-public",
          {peer_endpoint("v1").endpoint},
          "attempt-v1"};
}

api::ConnectResponseV2 v2_answer(std::optional<std::string> lease = std::nullopt,
                                 api::Protocol protocol = api::Protocol::WireGuard) {
  return {"v2-public", {peer_endpoint("v2")}, std::move(lease), "attempt-v2", protocol};
}

ApiError http_error(std::uint16_t status, std::string message = "x") {
  return ApiError::http(status, std::move(message));
}

const api::ConnectRequest kPeerRequest{"se-sto", true, false, true};

// The X25519 public key of a private key, in standard Base64.
std::string x25519_public_base64(const tunnel::Key& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(),
                                   private_key.bytes().size()),
      &EVP_PKEY_free);
  std::array<unsigned char, 32> public_bytes{};
  std::size_t size = public_bytes.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_bytes.data(), &size) != 1) return {};
  return std::string(tunnel::Key(public_bytes).to_base64().view());
}

class OfferRequestTest : public ::testing::Test {
 protected:
  // Starts an offer request; its result appears once the context has run it to the end.
  std::shared_ptr<std::optional<Result<Offer>>> start(TransportPolicy phase, bool v2 = true) {
    auto outcome = std::make_shared<std::optional<Result<Offer>>>();
    asio::co_spawn(context_,
                   offer_for_policy({api_, *leases_, clock_, v2}, "token", kPeerRequest, phase,
                                    cancel_.token()),
                   [outcome](std::exception_ptr error, Result<Offer> result) {
                     if (error) std::rethrow_exception(error);
                     outcome->emplace(std::move(result));
                   });
    run_ready();
    return outcome;
  }

  // Runs the request to its end without moving time.
  Result<Offer> offer(TransportPolicy phase, bool v2 = true) {
    auto outcome = start(phase, v2);
    EXPECT_TRUE(outcome->has_value()) << "the request waits";
    if (!outcome->has_value()) return unexpected(Error::Setup{"the request waits"});
    return std::move(**outcome);
  }

  void run_ready() {
    context_.restart();
    context_.poll();
  }
  void advance(base::Clock::Duration by) { clock_.advance(by, context_); }

  asio::io_context context_;
  base::VirtualClock clock_;
  FakePeerApi api_{clock_};
  std::shared_ptr<LeaseMemory> leases_ = std::make_shared<LeaseMemory>();
  base::CancelSource cancel_;
  base::log::Capture log_;
};

TEST_F(OfferRequestTest, WireGuardAsksVersionTwoWithAFreshKey) {
  api_.v2.push_back(v2_answer("dropped-lease"));
  const auto offer = this->offer({K::ChosenWireGuard});
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  ASSERT_EQ(api_.calls.size(), 1u);
  const Call call = api_.calls[0];
  EXPECT_EQ(call.operation, "connect_v2");
  EXPECT_EQ(call.request, kPeerRequest);
  EXPECT_EQ(call.token, "token");

  // The offer's private key belongs to the public key that was sent.
  const auto private_key = tunnel::Key::from_base64(offer->private_key.view());
  ASSERT_TRUE(private_key.has_value());
  EXPECT_EQ(x25519_public_base64(*private_key), call.client_public_key);
  EXPECT_EQ(offer->api, Api::V2);
  EXPECT_EQ(offer->public_key, "v2-public");
  EXPECT_EQ(offer->endpoints, std::vector{peer_endpoint("v2")});
  EXPECT_EQ(offer->connect_attempt_id, "attempt-v2");
  EXPECT_EQ(offer->lease_id, std::nullopt);
  EXPECT_TRUE(log_.contains(base::log::Level::info, "qv_vpn::peer", "peer offered through API v2"));

  // Every offer has a key of its own.
  api_.v2.push_back(v2_answer());
  const auto second = this->offer({K::WireGuard});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->private_key, offer->private_key);
  EXPECT_NE(api_.calls[1].client_public_key, call.client_public_key);
}

TEST_F(OfferRequestTest, EveryWireGuardLikeKindAsksForWireGuard) {
  for (const K kind : {K::Automatic, K::AutomaticRemembered, K::WireGuard, K::Stealth,
                       K::WireGuardLast, K::ChosenWireGuard, K::ChosenStealth}) {
    api_.v2.push_back(v2_answer());
    EXPECT_TRUE(offer({kind, 1}).has_value()) << int(kind);
    EXPECT_EQ(api_.calls.back().operation, "connect_v2") << int(kind);
  }
}

TEST_F(OfferRequestTest, FallsBackToVersionOneForTheReasonsThatAllowIt) {
  struct Case {
    ApiError error;
    const char* reason;
  };
  const Case cases[] = {
      {http_error(404), "v2 route missing (404)"},
      {http_error(400, "Invalid location"), "location has no v2 server (400 Invalid location)"},
      {http_error(500), "v2 server error (5xx)"},
      {http_error(599), "v2 server error (5xx)"},
      {ApiError::request_failed("timed out"), "v2 timeout or network error"},
  };
  for (const auto& c : cases) {
    api_.calls.clear();
    log_.clear();
    api_.v2.push_back(unexpected(c.error));
    api_.v1.push_back(v1_peer_answer());
    const auto offer = this->offer({K::ChosenWireGuard});
    ASSERT_TRUE(offer.has_value()) << c.reason;
    EXPECT_EQ(offer->api, Api::V1);
    EXPECT_EQ(offer->private_key.view(), v1_peer_answer().private_key);
    ASSERT_EQ(api_.calls.size(), 2u);
    EXPECT_EQ(api_.calls[1].operation, "connect");
    EXPECT_EQ(api_.calls[1].request, kPeerRequest);
    EXPECT_TRUE(
        log_.contains(base::log::Level::warn, "qv_vpn::peer",
                      fmt::format("API v2 unavailable: {}; falling back to API v1", c.reason)))
        << c.reason;
    EXPECT_TRUE(
        log_.contains(base::log::Level::info, "qv_vpn::peer", "peer offered through API v1"));
  }
}

TEST_F(OfferRequestTest, OtherVersionTwoFailuresEndTheRequest) {
  for (const ApiError& error :
       {http_error(401), http_error(400, "Invalid location."), http_error(409), http_error(403),
        ApiError::unexpected_answer("invalid API v2 connect response")}) {
    api_.calls.clear();
    api_.v2.push_back(unexpected(error));
    EXPECT_EQ(offer({K::WireGuard}).error(), Error(Error::Middleware{error})) << error.text();
    EXPECT_EQ(api_.calls.size(), 1u) << "no version-1 call after " << error.text();
  }
}

TEST_F(OfferRequestTest, AFailedVersionOneCallGivesItsOwnError) {
  api_.v2.push_back(unexpected(http_error(404)));
  api_.v1.push_back(unexpected(http_error(503, "v1 down")));
  EXPECT_EQ(offer({K::WireGuard}).error(), Error(Error::Middleware{http_error(503, "v1 down")}));
}

TEST_F(OfferRequestTest, WithoutVersionTwo) {
  api_.v1.push_back(v1_peer_answer());
  EXPECT_EQ(offer({K::ChosenWireGuard}, false)->api, Api::V1);
  EXPECT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(offer({K::ChosenOpenVpn}, false).error(), Error(Error::RequiresV2{"OpenVPN"}));
  EXPECT_EQ(offer({K::Ikev2}, false).error().text(),
            "IKEv2 requires middleware API v2; it cannot use API v1");
  EXPECT_EQ(api_.calls.size(), 1u);
}

TEST_F(OfferRequestTest, OpenVpnSendsAnEnrollmentAndRemembersTheLease) {
  api_.protocol.push_back(v2_answer("lease-1", api::Protocol::OpenVpn));
  const auto offer = this->offer({K::OpenVpnUdp});
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  const Call call = api_.calls.at(0);
  EXPECT_EQ(call.operation, "connect_protocol_v2");
  EXPECT_EQ(call.protocol, api::Protocol::OpenVpn);
  ASSERT_TRUE(call.certificate_request.has_value());
  EXPECT_TRUE(call.certificate_request->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(call.replaces, std::vector<std::string>{});
  EXPECT_TRUE(offer->private_key.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(offer->lease_id, "lease-1");
  EXPECT_EQ(offer->api, Api::V2);
  EXPECT_EQ(leases_->held(api::Protocol::OpenVpn), std::vector<std::string>{"lease-1"});
  EXPECT_TRUE(log_.records().empty());

  // The next OpenVPN request names the held lease as replaced, and holds only the new one.
  api_.protocol.push_back(v2_answer("lease-2", api::Protocol::OpenVpn));
  ASSERT_TRUE(this->offer({K::ChosenOpenVpn, 2}).has_value());
  EXPECT_EQ(api_.calls.at(1).replaces, std::vector<std::string>{"lease-1"});
  EXPECT_NE(api_.calls.at(1).certificate_request, call.certificate_request);
  EXPECT_EQ(leases_->held(api::Protocol::OpenVpn), std::vector<std::string>{"lease-2"});
  EXPECT_EQ(leases_->held(api::Protocol::Ikev2), std::vector<std::string>{});
}

TEST_F(OfferRequestTest, Ikev2HasNoEnrollment) {
  leases_->remember(api::Protocol::Ikev2, "old");
  api_.protocol.push_back(v2_answer("lease-3", api::Protocol::Ikev2));
  const auto offer = this->offer({K::Ikev2});
  ASSERT_TRUE(offer.has_value());
  const Call call = api_.calls.at(0);
  EXPECT_EQ(call.protocol, api::Protocol::Ikev2);
  EXPECT_EQ(call.certificate_request, std::nullopt);
  EXPECT_EQ(call.replaces, std::vector<std::string>{"old"});
  EXPECT_TRUE(offer->private_key.empty());
  EXPECT_EQ(leases_->held(api::Protocol::Ikev2), std::vector<std::string>{"lease-3"});
}

TEST_F(OfferRequestTest, ProtocolCallsAreRetriedAfterBusyAndServerErrors) {
  for (int i = 0; i < 4; ++i) api_.protocol.push_back(unexpected(http_error(503)));
  api_.protocol.push_back(v2_answer("lease-1", api::Protocol::OpenVpn));
  const auto outcome = start({K::OpenVpnTcp});
  advance(10199ms);
  EXPECT_FALSE(outcome->has_value()) << "done before all pauses passed";
  EXPECT_EQ(api_.calls.size(), 4u);
  advance(1ms);
  ASSERT_TRUE(outcome->has_value());
  ASSERT_TRUE(outcome->value().has_value()) << outcome->value().error().text();
  std::vector<base::Clock::Duration> at;
  for (const auto& call : api_.calls) at.push_back(call.at);
  EXPECT_EQ(at, (std::vector<base::Clock::Duration>{0ms, 700ms, 2200ms, 5200ms, 10200ms}));
  // Every call is the same request, enrollment included.
  for (const auto& call : api_.calls) {
    EXPECT_EQ(call.certificate_request, api_.calls[0].certificate_request);
  }
}

TEST_F(OfferRequestTest, FiveServerErrorsGiveTheLastOne) {
  for (int i = 1; i <= 5; ++i)
    api_.protocol.push_back(unexpected(http_error(503, std::to_string(i))));
  const auto outcome = start({K::OpenVpnTcp443});
  advance(1h);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(outcome->value().error(), Error(Error::Middleware{http_error(503, "5")}));
  EXPECT_EQ(api_.calls.size(), 5u);
  EXPECT_EQ(api_.calls.back().at, 10200ms);
  EXPECT_TRUE(leases_->held(api::Protocol::OpenVpn).empty());
}

TEST_F(OfferRequestTest, ProtocolFailuresWithoutRetry) {
  struct Case {
    std::vector<ApiError> errors;
    Error expected;
  };
  const Case cases[] = {
      {{http_error(409), http_error(404)}, Error::RequiresV2{"OpenVPN"}},
      {{http_error(400, "Invalid location")}, Error::RequiresV2{"OpenVPN"}},
      {{http_error(400)}, Error::Middleware{http_error(400)}},
      {{http_error(400, "Invalid location.")},
       Error::Middleware{http_error(400, "Invalid location.")}},
      {{http_error(401)}, Error::Middleware{http_error(401)}},
      {{ApiError::request_failed("timed out")},
       Error::Middleware{ApiError::request_failed("timed out")}},
      {{ApiError::unexpected_answer("API v2 returned a different protocol")},
       Error::Middleware{ApiError::unexpected_answer("API v2 returned a different protocol")}},
  };
  for (const auto& c : cases) {
    api_.calls.clear();
    for (const auto& error : c.errors) api_.protocol.push_back(unexpected(error));
    const auto outcome = start({K::ChosenOpenVpn});
    advance(700ms);  // at most the one pause of a single 409
    ASSERT_TRUE(outcome->has_value()) << c.expected.text();
    EXPECT_EQ(outcome->value().error(), c.expected);
    EXPECT_EQ(api_.calls.size(), c.errors.size()) << c.expected.text();
  }
  // A 400 is not retried: it ends at once, without any pause.
  api_.protocol.push_back(unexpected(http_error(400)));
  EXPECT_EQ(offer({K::Ikev2}).error(), Error(Error::Middleware{http_error(400)}));
}

TEST_F(OfferRequestTest, CancellingEndsAPauseAtOnceAndRemembersNothing) {
  api_.protocol.push_back(unexpected(http_error(503)));
  api_.protocol.push_back(v2_answer("lease-1", api::Protocol::OpenVpn));
  const auto outcome = start({K::OpenVpnUdp});
  advance(300ms);
  ASSERT_FALSE(outcome->has_value());
  cancel_.cancel();
  run_ready();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(outcome->value().error(), Error(Error::Cancelled{}));
  advance(1h);
  EXPECT_EQ(api_.calls.size(), 1u);
  EXPECT_TRUE(leases_->held(api::Protocol::OpenVpn).empty());
}

TEST_F(OfferRequestTest, CancellingDropsTheCallInFlight) {
  const auto outcome = start({K::ChosenWireGuard});  // no script: the call hangs
  ASSERT_FALSE(outcome->has_value());
  cancel_.cancel();
  run_ready();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(outcome->value().error(), Error(Error::Cancelled{}));
  EXPECT_EQ(clock_.next_deadline(), std::nullopt) << "the hanging call was not ended";
  // An abandoned version-2 call is no reason to fall back to version 1.
  EXPECT_EQ(api_.calls.size(), 1u);
  EXPECT_TRUE(log_.records().empty());

  // A request whose signal was cancelled before it starts makes no call.
  api_.calls.clear();
  EXPECT_EQ(offer({K::ChosenWireGuard}).error(), Error(Error::Cancelled{}));
  EXPECT_TRUE(api_.calls.empty());
}

TEST(FallbackTest, RequiresV2AndFallbackReasons) {
  struct Case {
    ApiError error;
    bool requires_v2;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {http_error(404), true, "v2 route missing (404)"},
      {http_error(400, "Invalid location"), true,
       "location has no v2 server (400 Invalid location)"},
      {http_error(400, "Invalid location."), false, std::nullopt},
      {http_error(400, "invalid location"), false, std::nullopt},
      {http_error(400), false, std::nullopt},
      {http_error(409), false, std::nullopt},
      {http_error(499), false, std::nullopt},
      {http_error(500), false, "v2 server error (5xx)"},
      {http_error(599), false, "v2 server error (5xx)"},
      {http_error(600), false, std::nullopt},
      {ApiError::request_failed("x"), false, "v2 timeout or network error"},
      {ApiError::unexpected_answer("x"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requires_v2(c.error), c.requires_v2) << c.error.text();
    EXPECT_EQ(fallback_reason(c.error), c.reason) << c.error.text();
  }
}

TEST(RetryTest, RetryableStatuses) {
  for (std::uint16_t status : {409, 500, 503, 599}) EXPECT_TRUE(is_retryable(http_error(status)));
  for (std::uint16_t status : {400, 404, 408, 429, 499, 600})
    EXPECT_FALSE(is_retryable(http_error(status)));
  EXPECT_FALSE(is_retryable(ApiError::request_failed("x")));
}

}  // namespace
}  // namespace qv::vpn
