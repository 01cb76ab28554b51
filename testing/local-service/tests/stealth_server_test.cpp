/*
 * Runs real client sessions against a live server on loopback and compares what both ends report.
 * The fixture publishes an offer, fetches it back over the HTTPS connect call, and hands its host,
 * path and ticket to the client, so a ticket travels the same route as in use. The client runs on
 * the fixture's own io_context thread while the test body blocks or polls. Ticket settings and
 * hook answers must be set before the client starts, because they apply to later connects.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "qv/stealth/client.hpp"
#include "service_fixture.hpp"

// The service's Tessline server with the real client: which tickets it admits, how its test
// hooks answer, and what it records of the client's close.
namespace qv::local_service {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Any 32 bytes are an X25519 public key.
constexpr std::string_view kClientKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Gives an empty vector when the file can't be read or holds no certificate: the parse yields
// null, length stays 0 and the free calls accept null. The BIO reads straight from `pem`, so the
// string has to outlive it.
std::vector<std::uint8_t> der_of_pem_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* bytes = nullptr;
  // With `bytes` null, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free
  // after the copy.
  const int length = certificate ? i2d_X509(certificate, &bytes) : 0;
  std::vector<std::uint8_t> der(bytes, bytes + std::max(length, 0));
  OPENSSL_free(bytes);
  X509_free(certificate);
  return der;
}

class StealthServerTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalService::Options options;
    // Port 0 lets the system pick a free port; offer() and start_client() read the real one back
    // from the server.
    options.stealth_server = StealthServerSettings{.address = "127.0.0.1", .port = 0};
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    ASSERT_NE(service_->stealth_server(), nullptr);
    offer({});
    // Started last, so a failed assertion above leaves no thread behind; TearDown still runs then,
    // hence its joinable() check.
    thread_ = std::thread([this] { context_.run(); });
  }

  // Clients held by the test body are already destroyed here, while the context was still running.
  // The thread must be joined before the members go, since destroying a joinable std::thread
  // terminates the process.
  void TearDown() override {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  StealthServer& server() { return *service_->stealth_server(); }

  // Offers carry the Tessline server with `tickets` as their ticket settings.
  void offer(StealthOffer tickets) {
    // Address, host and path are overwritten, so a caller's settings matter just for the ticket,
    // such as its lifetime or node.
    tickets.address = "127.0.0.1:" + std::to_string(server().port());
    tickets.host = StealthServerSettings{}.host_name;
    tickets.path = StealthServerSettings{}.path;
    OfferLocation location;
    location.servers.front().stealth = tickets;
    service_->set_locations({location});
  }

  // The Tessline transport of a fresh v2 connect.
  Json transport() {
    Json body = {{"location", "local"},
                 {"client_public_key", kClientKey},
                 {"ad_block_enabled", false},
                 {"anti_malware_enabled", false},
                 {"family_safe_mode_enabled", false}};
    const HttpsAnswer answer = post("/v2/vpn/connect", body);
    EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
    const Json offer = json_of(answer);
    // Searched by kind rather than by position. A missing transport fails the test but returns an
    // empty object, on which the value() lookups in start_client() still work.
    for (const Json& transport : offer["endpoints"][0]["transports"]) {
      if (transport.value("kind", "") == "stealth-ws") return transport;
    }
    ADD_FAILURE() << answer.body;
    return Json::object();
  }

  Result<stealth::client::Started, stealth::Error> start_client(
      std::chrono::milliseconds timeout = 15'000ms) {
    // A new connect per client, so the ticket reflects the latest offer() settings.
    const Json offered = transport();
    stealth::client::Config config{
        .host = offered.value("host", ""),
        .path = offered.value("path", ""),
        .ticket = offered.value("ticket", ""),
        .ca = der_of_pem_file(service_->ca_file()),
        .timeout = timeout,
        .server = {asio::ip::make_address_v4("127.0.0.1"), server().port()},
    };
    std::promise<Result<stealth::client::Started, stealth::Error>> done;
    // The future is taken before the promise moves into the coroutine. get() then blocks the test
    // thread until run_start() delivers, so calling this from the context's thread would deadlock.
    auto future = done.get_future();
    asio::co_spawn(context_, run_start(std::move(config), std::move(done)), asio::detached);
    return future.get();
  }

  // Takes both arguments by value: they live in the coroutine frame and survive its suspensions.
  asio::awaitable<void> run_start(
      stealth::client::Config config,
      std::promise<Result<stealth::client::Started, stealth::Error>> done) {
    auto started = co_await stealth::client::Client::start(std::move(config), clock_);
    done.set_value(std::move(started));
  }

  // Polls because the server and client change state on other threads. The predicate runs once
  // more at the end, so it must stay true once it has become true.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  base::SteadyClock clock_;
  asio::io_context context_;
  // Keeps run() from returning while no client is active, such as between SetUp and the first
  // start_client().
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

TEST_F(StealthServerTest, AdmitsTheTicketsOfItsOffersAndRecordsTheClientsClose) {
  auto started = start_client();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_TRUE(started->client.is_running());
  EXPECT_TRUE(eventually([&] { return server().running() == 1; }));
  { auto dropped = std::move(started->client); }
  // Destroying the moved-out client at the end of the inner scope ends its session; the server
  // notices some time later, so the count is polled.
  EXPECT_TRUE(eventually([&] { return server().closed_by_client() == 1; }));
  EXPECT_EQ(server().refused(), 0U);
}

TEST_F(StealthServerTest, RefusesExpiredTicketsAndTicketsForAnotherNode) {
  StealthOffer expired;
  expired.ticket_lifetime = 0s;
  StealthOffer elsewhere;
  elsewhere.ticket_node = "local-2";
  // The server's count adds up over the loop: 1 after the expired ticket, 2 after the one for
  // another node.
  std::size_t refused = 0;
  for (const auto& tickets : {expired, elsewhere}) {
    offer(tickets);
    auto started = start_client();
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().as<stealth::Error::Refused>(), nullptr) << started.error().text();
    EXPECT_EQ(server().refused(), ++refused);
  }
}

TEST_F(StealthServerTest, TestHooksGiveTheClientsRefusalsAndTimeOut) {
  for (const auto answer :
       {StealthAnswer::status_200, StealthAnswer::subprotocol, StealthAnswer::long_head}) {
    server().set_answer(answer);
    auto started = start_client();
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().as<stealth::Error::Refused>(), nullptr) << started.error().text();
  }
  // The stalled handshake never finishes, so a 300 ms limit replaces the 15 s default to reach the
  // timeout quickly.
  server().set_answer(StealthAnswer::stall_tls);
  auto started = start_client(300ms);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().as<stealth::Error::Timeout>(), nullptr) << started.error().text();
  // Answers forced by the hooks don't count as refusals, which are kept for tickets.
  EXPECT_EQ(server().refused(), 0U);
}

// The frames a server may send inside a session, one per connection right after the 101: the
// real client answers a ping with its payload and goes on, answers a close with an empty
// close and ends, and ends at a masked frame.
TEST_F(StealthServerTest, TestHooksSendAPingACloseAndAMaskedFrame) {
  server().set_answer(StealthAnswer::ping);
  auto pinged = start_client();
  ASSERT_TRUE(pinged.has_value()) << pinged.error().text();
  // An assertion rather than an expectation, because the next check indexes the first pong.
  ASSERT_TRUE(eventually([&] { return server().pongs().size() == 1; }));
  const std::string_view payload = kStealthPingPayload;
  EXPECT_EQ(server().pongs()[0], std::vector<std::uint8_t>(payload.begin(), payload.end()));
  EXPECT_TRUE(eventually([&] { return server().running() == 1; }));
  EXPECT_TRUE(pinged->client.is_running());

  // Affects new connections; `pinged` keeps its session and is checked again at the end.
  server().set_answer(StealthAnswer::close_frame);
  auto closed = start_client();
  ASSERT_TRUE(closed.has_value()) << closed.error().text();
  ASSERT_TRUE(eventually([&] { return server().close_answers().size() == 1; }));
  EXPECT_TRUE(server().close_answers()[0].empty());
  EXPECT_TRUE(eventually([&] { return !closed->client.is_running(); }));

  server().set_answer(StealthAnswer::mask_frame);
  auto masked = start_client();
  ASSERT_TRUE(masked.has_value()) << masked.error().text();
  EXPECT_TRUE(eventually([&] { return !masked->client.is_running(); }));
  EXPECT_TRUE(pinged->client.is_running());  // the other sessions go on
  EXPECT_EQ(server().refused(), 0U);
}

}  // namespace
}  // namespace qv::local_service
