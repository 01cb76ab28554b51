/*
 * Tests the speed-test host that the service answers for under its own name. Requests go to the
 * service's port, and the host name in them decides whether the speed host or the service's own
 * logic replies. The tests compare what the client receives with the byte counts the host keeps,
 * and change its statuses, headers and rate limit while it runs. The last test checks the
 * byte-count arithmetic on fixed times, without a server.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <utility>

#include "service_fixture.hpp"

namespace qv::local_service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SpeedHostTest : public LocalServiceTest {
 protected:
  // A request to the speed-test host's name on the service's port.
  HttpsAnswer speed(const std::string& method, const std::string& path_and_query,
                    std::string body = {}) const {
    // Built by hand because the fixture's request() would use the base URL and add a bearer token
    // and a content type.
    HttpsRequest request;
    request.method = method;
    request.url = "https://speed.quorvel.com:" + std::to_string(service_->port()) + path_and_query;
    request.body = std::move(body);
    request.ca_file = service_->ca_file();
    // Leads the name to the loopback address, while the certificate check and the Host header keep
    // the real name.
    request.resolve = {"speed.quorvel.com:" + std::to_string(service_->port()) + ":127.0.0.1"};
    return send_https(request);
  }
};

TEST_F(SpeedHostTest, InfoPingAndDownloadOnTheHostsName) {
  const auto info = speed("GET", "/info?r=1");
  ASSERT_EQ(info.status, 200) << info.error;
  // Parsed values are compared, so spacing and the order of keys do not matter.
  EXPECT_EQ(json_of(info),
            nlohmann::json::parse(R"({"server": {"code": "LCL", "name": "Local Service"},
              "client": {"ip": "127.0.0.1", "city": "Testville", "country": "Testland"}})"));

  const auto ping = speed("GET", "/ping?r=2");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "");

  const auto down = speed("GET", "/down?bytes=100000&r=3");
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body.size(), 100000u);
  EXPECT_THAT(down.head, HasSubstr("x-colo: LCL\r\n"));
  // The space in the name travels percent-encoded in the header.
  EXPECT_THAT(down.head, HasSubstr("x-colo-name: Local%20Service\r\n"));
  const auto counts = service_->speed_host().counts();
  EXPECT_EQ(counts.sent.bytes, 100000u);
  // Both times are optional, so their presence is tested before they are dereferenced.
  EXPECT_TRUE(counts.sent.first && counts.sent.last && *counts.sent.first <= *counts.sent.last);

  // The size must be present, numeric, not negative and within a limit; about 100 GB is refused.
  for (const auto* bad : {"/down", "/down?bytes=x", "/down?bytes=-1", "/down?bytes=99999999999"}) {
    EXPECT_EQ(speed("GET", bad).status, 400) << bad;
  }
  // The service's own paths are not the speed host's, nor the other way round.
  EXPECT_EQ(speed("GET", "/v2/vpn/locations").status, 404);
  EXPECT_EQ(send_https(request("GET", "/ping")).status, 404);
}

TEST_F(SpeedHostTest, UploadIsCountedAndDroppedAndTheLogKeepsOnlyItsLength) {
  const std::string body(300000, 'u');
  const auto up = speed("POST", "/up?r=1", body);
  ASSERT_EQ(up.status, 200) << up.error;
  EXPECT_EQ(json_of(up)["bytes"], 300000);
  EXPECT_EQ(service_->speed_host().counts().received.bytes, 300000u);
  const auto log = service_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/up");
  EXPECT_EQ(log[0].query, "r=1");
  EXPECT_EQ(log[0].body, "");
  // The log drops the uploaded bytes but still tells how many there were.
  EXPECT_EQ(log[0].body_length, 300000u);

  // A POST to "/up" of another host is the service's, body and all.
  const auto other = send_https(request("POST", "/up", "{\"a\":1}"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(service_->requests().at(1).body, "{\"a\":1}");
}

TEST_F(SpeedHostTest, StatusesAndHeaderOverridesPerPath) {
  auto& host = service_->speed_host();
  host.set_status("/down", 503);
  host.set_status("/up", 413);
  host.set_headers("/ping", {{"x-colo", "PNG"}});
  // An empty value removes the header, and a given one is sent unchanged: encoding "A%FFB" again
  // would have turned its % into %25.
  host.set_headers("/down", {{"x-colo", std::nullopt}, {"x-colo-name", "A%FFB"}});
  EXPECT_EQ(speed("GET", "/down?bytes=10").status, 503);
  const auto refused = speed("POST", "/up", std::string(1000, 'u'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(host.counts().received.bytes, 1000u);  // read before the refusal
  EXPECT_THAT(speed("GET", "/ping").head, HasSubstr("x-colo: PNG\r\n"));

  // Clears only the status override; the header overrides for the same path stay in force, as the
  // next checks show.
  host.set_status("/down", std::nullopt);
  const auto down = speed("GET", "/down?bytes=10");
  EXPECT_EQ(down.status, 200);
  // The colon matters: without it the search would also match x-colo-name.
  EXPECT_THAT(down.head, Not(HasSubstr("x-colo:")));
  EXPECT_THAT(down.head, HasSubstr("x-colo-name: A%FFB\r\n"));
  host.reset_counts();
  EXPECT_EQ(host.counts().sent.bytes, 0u);
}

TEST_F(SpeedHostTest, RateLimitHoldsEachConnectionToItsRate) {
  service_->speed_host().set_rate_limit(400'000);
  const auto started = std::chrono::steady_clock::now();
  const auto down = speed("GET", "/down?bytes=200000");
  ASSERT_EQ(down.status, 200);
  // 200 kB at 400 kB/s cannot arrive in less than half a second; no upper bound is asserted.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
  const auto counts = service_->speed_host().counts();
  // Measured between the first and last bytes sent, so it can be shorter than the client's time,
  // which includes connecting; hence the lower bound.
  EXPECT_GE(*counts.sent.last - *counts.sent.first, std::chrono::milliseconds(400));
}

// A span's bytes are those after the last mark at or before its start.
TEST(TransferCountTest, BytesSinceCountFromTheMarkAtOrBeforeTheSpansStart) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  TransferCount count;
  count.bytes = 400;
  // Each mark pairs a time with the total reached by then: 100 bytes at the start, 200 after 10
  // ms, 400 after 20 ms.
  count.marks = {{t0, 100}, {t0 + milliseconds(10), 200}, {t0 + milliseconds(20), 400}};
  // At -5 ms no mark applies, so all 400 count. At 0 and 5 ms the first mark gives 400 - 100 =
  // 300, at 10 ms 400 - 200 = 200, and at 25 ms 400 - 400 = 0.
  const std::pair<milliseconds, std::uint64_t> cases[] = {
      {milliseconds(-5), 400}, {milliseconds(0), 300}, {milliseconds(5), 300},
      {milliseconds(10), 200}, {milliseconds(25), 0},
  };
  for (const auto& [offset, bytes] : cases) {
    EXPECT_EQ(count.bytes_since(t0 + offset), bytes) << offset.count() << " ms";
  }
  // A count without marks or bytes gives zero.
  EXPECT_EQ(TransferCount{}.bytes_since(t0), 0u);
}

}  // namespace
}  // namespace qv::local_service
