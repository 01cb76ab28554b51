#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv/base/result.hpp"
#include "qv/speed_test/progress.hpp"

// What the speed test reads from and sends to the speed-test host.
namespace qv::speed_test {

// The "/info" body. Every key may be missing or null; other keys are skipped.
struct Info {
  struct Server {
    std::optional<std::string> code, name;
  };
  struct Client {
    std::optional<std::string> ip, city, country;
  };
  std::optional<Server> server;
  std::optional<Client> client;
};

// Fails on a body that is not JSON, a key given twice in one object, or a mistyped value.
Result<Info, std::string> parse_info(std::string_view body);

// What the information sets in the record: "server" when it has a code, "ip" and "ipPlace"
// when it has a client record.
void apply_info(const Info& info, SpeedTestProgress& progress);

// The (code, name) of a download answer's "x-colo" and "x-colo-name": none when "x-colo" is
// missing or not visible ASCII or tab; the name is the code unless "x-colo-name" is visible
// ASCII that percent-decodes to UTF-8.
std::optional<SpeedTestServer> colo_of(std::optional<std::string_view> colo,
                                       std::optional<std::string_view> colo_name);

// Download body bytes per (code, name) of the answers that carried them.
using ServerTally = std::map<std::pair<std::string, std::string>, std::uint64_t>;

// The pair that carried the most bytes; none for an empty tally.
std::optional<SpeedTestServer> busiest_server(const ServerTally& tally);

// The upload payload's seed: nanoseconds since 1970 with the lowest bit set, or
// 0x9E3779B97F4A7C15 for a clock before 1970.
std::uint64_t payload_seed(std::chrono::system_clock::time_point now);

// CHUNK_SIZE bytes of 64-bit xorshift from `seed`.
std::string make_payload(std::uint64_t seed);

}  // namespace qv::speed_test
