/*
 * Moves bytes for a transfer phase. Each worker thread sends one download or upload request after
 * another until it is stopped, and pauses only after a request that failed. The results go into
 * the PhaseShared that the workers have in common: the byte counter and request counts are
 * atomics, while the tally and the last error each have a lock of their own.
 */
#include "transfer_workers.hpp"

#include <fmt/format.h>

#include <condition_variable>

#include "qv/speed_test/wire.hpp"

namespace qv::speed_test {
namespace {

namespace http = api::http;

std::atomic<std::uint64_t> request_number{0};

std::string cache_buster() {
  // The number keeps two requests apart that are made within the same clock tick.
  return fmt::format("{:x}{:x}", std::chrono::steady_clock::now().time_since_epoch().count(),
                     request_number.fetch_add(1));
}

bool is_failure(std::uint16_t status) {
  return status >= 400 && status <= 599;
}

std::string status_text(std::uint16_t status) {
  return fmt::format("HTTP {}", status);
}

// Waits `pause` unless the worker is stopped first.
void pause_for(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nobody notifies this condition and the predicate stays false, so a spurious wake-up does not
  // cut the pause short; just the time running out or a stop request ends it.
  woken.wait_for(lock, stop, pause, [] { return false; });
}

// One download request; the body is counted and dropped piece by piece. False when it failed.
bool download_once(const http::Client& client, const std::string& base, PhaseShared& shared,
                   std::stop_token stop) {
  std::optional<SpeedTestServer> colo;
  std::uint16_t refused_status = 0;
  const http::StreamReceiver receiver{
      [&](const http::Head& head) {
        if (is_failure(head.status)) {
          // Kept for after the stream call, where it becomes the phase's last error.
          refused_status = head.status;
          return false;
        }
        colo = colo_of(head.header("x-colo"), head.header("x-colo-name"));
        return true;
      },
      [&](std::string_view chunk) {
        shared.counter.fetch_add(chunk.size(), std::memory_order_relaxed);
        if (colo) {
          // Only downloads that named their server reach the tally; the counter above takes the
          // bytes either way.
          std::lock_guard lock(shared.tally_lock);
          shared.tally[{colo->code, colo->name}] += chunk.size();
        }
        return true;
      }};
  http::StreamRequest request;
  request.url = fmt::format("{}/down?bytes={}&r={}", base, TRANSFER_BYTES, cache_buster());
  auto status = client.stream(request, receiver, stop);
  // Checked before the result, so that a request cut off by the stop is neither recorded as an
  // error nor followed by a pause.
  if (stop.stop_requested()) return true;
  if (!status) {
    shared.record_error(status.error().text());
    return false;
  }
  if (refused_status != 0) {
    shared.record_error(status_text(refused_status));
    return false;
  }
  return true;
}

// One upload request of CHUNK_COUNT copies of the payload. A chunk counts once the client asks
// for the next, the last once the host accepts the body; a refused body takes its bytes back.
// False when it failed.
bool upload_once(const http::Client& client, const std::string& base, PhaseShared& shared,
                 std::stop_token stop) {
  // Bytes this request has added to the shared counter. When the client asks for the fourth chunk,
  // three are counted, and a refusal then takes three back.
  std::uint64_t counted = 0;
  std::size_t handed = 0;
  http::StreamRequest request;
  request.method = http::Method::Post;
  request.url = fmt::format("{}/up?r={}", base, cache_buster());
  request.headers = {{"content-type", "application/octet-stream"}};
  request.body = http::BodySource{TRANSFER_BYTES, [&]() -> std::optional<std::string> {
                                    if (handed > 0) {
                                      shared.counter.fetch_add(CHUNK_SIZE);
                                      counted += CHUNK_SIZE;
                                    }
                                    if (handed == CHUNK_COUNT) return std::nullopt;
                                    ++handed;
                                    return shared.payload;
                                  }};
  // Only the status of the answer matters, so its body is declined.
  const http::StreamReceiver receiver{[](const http::Head&) { return false; }, {}};
  auto status = client.stream(request, receiver, stop);
  if (stop.stop_requested()) return true;
  if (!status) {
    shared.record_error(status.error().text());
    return false;
  }
  if (is_failure(*status)) {
    // Only an answered refusal gives bytes back; a request that is stopped or ends without a
    // status has returned above and keeps its count.
    shared.counter.fetch_sub(counted);
    shared.refused.fetch_add(1);
    shared.record_error(status_text(*status));
    return false;
  }
  shared.counter.fetch_add(CHUNK_SIZE);
  shared.accepted.fetch_add(1);
  return true;
}

}  // namespace

void PhaseShared::record_error(std::string text) {
  std::lock_guard lock(error_lock);
  last_error = std::move(text);
}

WorkerSet::~WorkerSet() {
  // Every worker is told to stop before the first join, so they wind down side by side instead of
  // one after another.
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();  // joins
}

void WorkerSet::start(http::Client client, Direction direction, std::string base,
                      std::chrono::milliseconds retry_pause, std::shared_ptr<PhaseShared> shared) {
  // The thread owns its client and a share of the phase's state, so both last as long as the
  // worker runs.
  workers_.emplace_back([client = std::move(client), direction, base = std::move(base), retry_pause,
                         shared = std::move(shared)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool done = direction == Direction::Download
                            ? download_once(client, base, *shared, stop)
                            : upload_once(client, base, *shared, stop);
      if (!done) pause_for(retry_pause, stop);
    }
  });
}

}  // namespace qv::speed_test
