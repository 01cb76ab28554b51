/*
 * Pins down the parts of a speed test that need no network: the payload generator and its seed,
 * the JSON text of a progress record, the rounding and rate formulas, and the reading of the
 * information body and download headers. Most of the tests are tables of inputs with the exact
 * result expected, including the fallbacks for missing or unreadable values.
 */
#include "qv/speed_test/wire.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "qv/speed_test/progress.hpp"

namespace qv::speed_test {
namespace {

std::vector<unsigned> first_bytes(const std::string& payload) {
  std::vector<unsigned> out;
  // The cast keeps bytes above 0x7f positive where char is signed; 0xad would otherwise turn into
  // a huge unsigned number. The payload must hold at least eight bytes.
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(payload[i]));
  return out;
}

TEST(SpeedTestPayload, XorshiftBytesAndSeeds) {
  const auto payload = make_payload(1);
  EXPECT_EQ(payload.size(), CHUNK_SIZE);
  EXPECT_EQ(first_bytes(payload),
            (std::vector<unsigned>{0x41, 0x41, 0x29, 0x25, 0x65, 0x01, 0x71, 0x0d}));

  using std::chrono::system_clock;
  const auto before_1970 = system_clock::time_point(-std::chrono::seconds(5));
  // A clock set before 1970 gives a negative count, for which a fixed seed is used.
  EXPECT_EQ(payload_seed(before_1970), 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(first_bytes(make_payload(payload_seed(before_1970))),
            (std::vector<unsigned>{0xad, 0x76, 0x36, 0x74, 0xec, 0x79, 0xcf, 0xea}));
  // Nanoseconds since 1970, lowest bit set.
  const auto at = system_clock::time_point(std::chrono::seconds(2) + std::chrono::nanoseconds(4));
  // 2 s and 4 ns are 2'000'000'004 ns, an even number, so the lowest bit raises it by one.
  EXPECT_EQ(payload_seed(at), 2'000'000'005ULL);
}

TEST(SpeedTestRecord, StartRecordAndRateFormula) {
  // Compared as text, because key order, explicit nulls and the form of the numbers are part of
  // what is checked; a whole 1.0 is written as 1.
  EXPECT_EQ(to_json(SpeedTestProgress{}),
            R"({"phase":"latency","progress":0,"latencyMs":null,"jitterMs":null,)"
            R"("downloadMbps":null,"uploadMbps":null,"server":null,"ip":null,"ipPlace":null,)"
            R"("error":null,"dataBytes":0})");
  SpeedTestProgress done;
  done.phase = "done";
  done.progress = 1.0;
  done.latency_ms = 12.35;
  // The quote here and the line break in the error below have to come out escaped.
  done.server = SpeedTestServer{"A\"B", "n"};
  done.error = "x\ny";
  done.data_bytes = 123;
  EXPECT_EQ(to_json(done),
            R"({"phase":"done","progress":1,"latencyMs":12.35,"jitterMs":null,)"
            R"("downloadMbps":null,"uploadMbps":null,"server":{"code":"A\"B","name":"n"},)"
            R"("ip":null,"ipPlace":null,"error":"x\ny","dataBytes":123})");

  EXPECT_EQ(round2(1.005), 1.0);  // 100.49999...: binary 1.005 lies below
  // The small addition lifts the value above the half, as binary 2.675 also lies just below it.
  EXPECT_EQ(round2(2.675 + 1e-9), 2.68);
  EXPECT_EQ(round2(-1.235001), -1.24);  // half away from zero
  // Both rates fit bytes times 8, divided by 1'048'576 and by the seconds, times 1.06: 25 MiB in 2
  // s give 100 and so 106, and 1 MiB in 8 s gives 1 and so 1.06.
  EXPECT_EQ(rate_mbps(TRANSFER_BYTES, std::chrono::seconds(2)), 106.0);
  EXPECT_EQ(rate_mbps(1'048'576, std::chrono::seconds(8)), 1.06);
  // No elapsed time gives a rate of zero instead of a division by zero.
  EXPECT_EQ(rate_mbps(1000, std::chrono::nanoseconds(0)), 0.0);
  EXPECT_EQ(rate_mbps(0, std::chrono::seconds(1)), 0.0);
}

TEST(SpeedTestInfo, ServerAndClientRecords) {
  struct Case {
    std::string body;
    std::optional<SpeedTestServer> server;
    std::optional<std::string> ip, place;
  };
  // A server needs a code to be taken over, while a client's fields each count alone. A null reads
  // like a missing value, and an unknown key is ignored.
  const std::vector<Case> cases = {
      {R"({"server":{"code":"FRA","name":"Frankfurt"},"client":{"ip":"1.2.3.4","city":"Berlin","country":"DE"}})",
       SpeedTestServer{"FRA", "Frankfurt"}, "1.2.3.4", "Berlin, DE"},
      {R"({"server":{"code":"FRA"},"client":{"city":"Berlin"}})", SpeedTestServer{"FRA", "FRA"},
       std::nullopt, "Berlin"},
      {R"({"server":{"name":"No code"},"client":{"ip":"::1","country":"DE"}})", std::nullopt, "::1",
       "DE"},
      {R"({"server":null,"client":{"ip":"1.2.3.4","city":null},"extra":[1]})", std::nullopt,
       "1.2.3.4", std::nullopt},
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = parse_info(c.body);
    ASSERT_TRUE(info) << info.error();
    // A new record for each case, so that an absent field shows as empty and not as the previous
    // case's value.
    SpeedTestProgress progress;
    apply_info(*info, progress);
    EXPECT_EQ(progress.server, c.server);
    EXPECT_EQ(progress.ip, c.ip);
    EXPECT_EQ(progress.ip_place, c.place);
  }
  // Rejected as a whole: text that is not JSON, a repeated key, a number where a string belongs,
  // and an array in place of the record.
  for (const auto* bad :
       {"not json", R"({"server":{"code":"A","code":"B"}})", R"({"client":{"ip":4}})", "[]"}) {
    EXPECT_FALSE(parse_info(bad)) << bad;
  }
}

TEST(SpeedTestColo, HeadersOfADownload) {
  struct Case {
    std::optional<std::string_view> colo, name;
    std::optional<SpeedTestServer> server;
  };
  // A missing or unreadable code means no server at all, whereas a bad name only falls back to the
  // code. A tab is accepted in both.
  const std::vector<Case> cases = {
      {"FRA", "Frankfurt%20am%20Main", SpeedTestServer{"FRA", "Frankfurt am Main"}},
      {"FRA", std::nullopt, SpeedTestServer{"FRA", "FRA"}},
      {"FRA", "A%FFB", SpeedTestServer{"FRA", "FRA"}},  // decodes to no UTF-8
      {"FRA", "Z%C3%BCrich", SpeedTestServer{"FRA", "Z\xC3\xBCrich"}},
      {"FRA", "Z\xC3\xBCrich", SpeedTestServer{"FRA", "FRA"}},  // not visible ASCII
      {"FRA", "100%", SpeedTestServer{"FRA", "100%"}},          // a lone % stays
      {"F\xC3\x84", "Name", std::nullopt},                      // byte above 126
      {std::nullopt, "Name", std::nullopt},
      {"A\tB", "x", SpeedTestServer{"A\tB", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colo_of(c.colo, c.name), c.server)
        << (c.colo ? *c.colo : "-") << " " << (c.name ? *c.name : "-");
  }
}

TEST(SpeedTestColo, TheServerThatCarriedMostBytesWins) {
  EXPECT_EQ(busiest_server({}), std::nullopt);
  const ServerTally two = {{{"AMS", "Amsterdam"}, 700}, {{"FRA", "Frankfurt"}, 900}};
  EXPECT_EQ(busiest_server(two), (SpeedTestServer{"FRA", "Frankfurt"}));
  // The same code under two names counts apart.
  const ServerTally names = {{{"FRA", "Frankfurt"}, 500}, {{"FRA", "FRA"}, 600}};
  EXPECT_EQ(busiest_server(names), (SpeedTestServer{"FRA", "FRA"}));
}

}  // namespace
}  // namespace qv::speed_test
