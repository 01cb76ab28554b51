#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::local_service {

// What the speed-test host tells about itself and its client.
struct SpeedHostSettings {
  std::string host_name = "speed.quorvel.com";  // requests with this Host reach the host
  std::string server_code = "LCL";              // "/info" server record
  std::string server_name = "Local Service";
  std::optional<std::string> city = "Testville";  // "/info" client record; the ip is the peer's
  std::optional<std::string> country = "Testland";
  std::string colo = "LCL";  // "x-colo" and "x-colo-name" of "/down" (the name percent-encoded)
  std::string colo_name = "Local Service";
};

// Bytes of transfer bodies, when the first and the last of them moved, and the running total
// about every 10 ms between, for the bytes of a span.
struct TransferCount {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Mark {
    TimePoint at;
    std::uint64_t bytes = 0;  // the total at `at`
  };

  std::uint64_t bytes = 0;
  std::optional<TimePoint> first, last;
  std::vector<Mark> marks;

  // The bytes that moved after `since`, give or take the 10 ms between marks (all of them when
  // it comes before the first mark).
  std::uint64_t bytes_since(TimePoint since) const;
};

// What the host sent ("/down" bodies) and received ("/up" bodies).
struct SpeedHostCounts {
  TransferCount sent, received;
};

// The speed-test host's controls and counters. Thread-safe.
class SpeedHost {
 public:
  // A header to set (a value) or to leave out (none) on every answer to a path.
  using HeaderOverride = std::pair<std::string, std::optional<std::string>>;

  explicit SpeedHost(SpeedHostSettings settings) : settings_(std::move(settings)) {}

  const SpeedHostSettings& settings() const { return settings_; }
  // Whether a request with this Host header (a port allowed) is the host's.
  bool serves(const std::string& host_header) const;

  // Bytes per second each connection's transfer body moves at most; 0: no limit.
  void set_rate_limit(std::uint64_t bytes_per_second);
  std::uint64_t rate_limit() const;
  // Every request to `path` is answered with `status` ("/up" after reading its body); none:
  // the host's own answer.
  void set_status(const std::string& path, std::optional<int> status);
  std::optional<int> status_for(const std::string& path) const;
  void set_headers(const std::string& path, std::vector<HeaderOverride> overrides);
  std::vector<HeaderOverride> headers_for(const std::string& path) const;

  SpeedHostCounts counts() const;
  void reset_counts();
  void count_sent(std::uint64_t bytes);
  void count_received(std::uint64_t bytes);

 private:
  const SpeedHostSettings settings_;
  mutable std::mutex mutex_;
  std::uint64_t rate_limit_ = 0;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::vector<HeaderOverride>> headers_;
  SpeedHostCounts counts_;
};

}  // namespace qv::local_service
