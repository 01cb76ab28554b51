#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The speed test's constants, its progress record and the rate formula.
namespace qv::speed_test {

using namespace std::chrono_literals;

// Origin of the speed-test host: scheme and host, no path. A setting of the build.
#ifndef QV_SPEED_TEST_BASE
#define QV_SPEED_TEST_BASE "https://speed.quorvel.com"
#endif
inline constexpr std::string_view SPEED_TEST_BASE = QV_SPEED_TEST_BASE;
inline constexpr std::string_view SPEED_TEST_USER_AGENT = "Quorvel-SpeedTest/1.0";
inline constexpr std::string_view SPEED_TEST_EVENT = "speed-test";

inline constexpr auto INFO_TIMEOUT = 10s;
inline constexpr auto PING_TIMEOUT = 5s;
inline constexpr int PING_COUNT = 10;
inline constexpr auto PING_GAP = 200ms;
inline constexpr int WORKER_COUNT = 8;
inline constexpr std::uint64_t TRANSFER_BYTES = 26'214'400;
inline constexpr std::size_t CHUNK_SIZE = 65'536;
inline constexpr std::size_t CHUNK_COUNT = 400;
static_assert(CHUNK_SIZE * CHUNK_COUNT == TRANSFER_BYTES);
inline constexpr auto WARM_UP = 1500ms;
inline constexpr auto MEASURE_TIME = 15s;
inline constexpr auto TICK = 250ms;
inline constexpr auto RETRY_PAUSE = 200ms;
inline constexpr double RATE_FACTOR = 1.06;
// Bytes × 8 over this divisor are the rate's megabits.
inline constexpr double RATE_DIVISOR = 1'048'576.0;
inline constexpr auto PHASE_SPAN = 16500ms;
inline constexpr double PHASE_SHARE = 0.45;
inline constexpr double LATENCY_SHARE = 0.08;
inline constexpr double INFO_PROGRESS = 0.02;

// The waits of a run. The product always runs with the defaults; tests shorten them.
struct Timing {
  std::chrono::milliseconds info_timeout = INFO_TIMEOUT;
  std::chrono::milliseconds ping_timeout = PING_TIMEOUT;
  std::chrono::milliseconds ping_gap = PING_GAP;
  std::chrono::milliseconds warm_up = WARM_UP;
  std::chrono::milliseconds measure = MEASURE_TIME;
  std::chrono::milliseconds tick = TICK;
  std::chrono::milliseconds retry_pause = RETRY_PAUSE;
  std::chrono::milliseconds phase_span = PHASE_SPAN;
};

struct SpeedTestServer {
  std::string code;
  std::string name;
  friend bool operator==(const SpeedTestServer&, const SpeedTestServer&) = default;
};

// The one record of a run, sent whole with every "speed-test" event.
struct SpeedTestProgress {
  std::string phase = "latency";
  double progress = 0;
  std::optional<double> latency_ms;
  std::optional<double> jitter_ms;
  std::optional<double> download_mbps;
  std::optional<double> upload_mbps;
  std::optional<SpeedTestServer> server;
  std::optional<std::string> ip;
  std::optional<std::string> ip_place;
  std::optional<std::string> error;
  std::uint64_t data_bytes = 0;
};

// The record as the event's JSON: every key, in order, null for an absent value.
std::string to_json(const SpeedTestProgress& progress);

// × 100, rounded half away from zero, ÷ 100.
double round2(double value);

// bytes × 8 / 1,048,576 / seconds × 1.06, rounded to 2 decimals; 0 when no time has passed.
double rate_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace qv::speed_test
