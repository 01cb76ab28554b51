/*
 * Drives one speed test as a coroutine that updates a single progress record and sends it whole
 * after each change worth showing. Run::go awaits steps(), which goes through information,
 * latency, download and upload in that order and stops at the first fatal failure. Information and
 * ping requests block, so get() hands them to the blocking pool; transfers run in a WorkerSet
 * while the coroutine samples their shared byte counter on a timer. Cancellation travels up as
 * Stopped, apart from error texts, so that it ends the run without an event.
 */
#include "qv/speed_test/run.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <cmath>
#include <stop_token>
#include <variant>

#include "qv/api/http.hpp"
#include "qv/base/blocking.hpp"
#include "qv/base/log.hpp"
#include "qv/base/stop_on_exit.hpp"
#include "qv/base/timer.hpp"
#include "qv/speed_test/wire.hpp"
#include "transfer_workers.hpp"

namespace qv::speed_test {
namespace {

namespace http = api::http;
using Clock = base::Clock;

constexpr std::string_view kLog = "qv_app_lib::speed_test";

// Why a step did not complete: the run was cancelled, or it failed with a text.
struct Stopped {};
using Failure = std::variant<Stopped, std::string>;
template <class T>
using Step = Result<T, Failure>;

// Shared by all runs in the process and atomic, so runs that overlap still draw different numbers.
std::atomic<std::uint64_t> request_number{0};

// A changing query value keeps a cache from answering with a stored copy. The counter tells apart
// two requests that read the same clock value.
std::string cache_buster() {
  return fmt::format("{:x}{:x}", std::chrono::steady_clock::now().time_since_epoch().count(),
                     request_number.fetch_add(1));
}

double milliseconds_of(Clock::Duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

class Run {
 public:
  explicit Run(RunContext context) : context_(std::move(context)) {}

  asio::awaitable<void> go() {
    // The first event carries the record's defaults: phase "latency" and progress 0.
    emit();
    auto outcome = co_await steps();
    if (outcome) co_return;
    if (std::holds_alternative<Stopped>(outcome.error())) co_return;
    const auto& text = std::get<std::string>(outcome.error());
    base::log::warn(kLog, "speed test: {}", text);
    // Only phase and error change here, so the failed event still carries what was measured
    // before.
    progress_.phase = "failed";
    progress_.error = text;
    emit();
  }

 private:
  const Timing& timing() const { return context_.settings.timing; }

  void emit() {
    // Calling an empty std::function would throw, so a context without a listener is checked for.
    if (context_.emit) context_.emit(to_json(progress_));
  }

  // A pooled client keeps its connection between requests: the warm-up ping opens the one the
  // timed pings then reuse, so that they measure the round trip and not a new handshake each.
  Result<http::Client, std::string> make_client(std::optional<std::chrono::milliseconds> limit,
                                                bool pooled = false) {
    auto builder = http::client();
    builder.user_agent(std::string(SPEED_TEST_USER_AGENT)).pooled(pooled);
    // Transfer clients pass no limit, as their phase is ended by the run's clock instead.
    if (limit) builder.timeout(*limit);
    if (context_.settings.resolver) builder.resolver(context_.settings.resolver);
    auto built = builder.build();
    if (!built) return unexpected(fmt::format("preparing the test: {}", built.error().text()));
    return std::move(*built);
  }

  // An answer's whole body, and the round trip of its request.
  struct Fetched {
    std::string body;
    std::chrono::microseconds round_trip{0};
  };

  // A GET of `path` with the current client (which carries the time limit), waited for without
  // blocking the run time; the answer, or the failure's description.
  asio::awaitable<Step<Fetched>> get(std::string_view path) {
    // Leaving this coroutine, also by cancellation, signals the token and so ends a request still
    // in flight.
    std::stop_source stop;
    const base::StopOnExit stop_on_exit(stop);
    http::Request request;
    request.url = fmt::format("{}{}?r={}", context_.settings.base, path, cache_buster());
    // The job owns its client, request and token, because it may still be running on the pool when
    // this coroutine is already gone.
    auto work = [client = *client_, request = std::move(request),
                 token = stop.get_token()]() -> Result<Fetched, std::string> {
      auto answer = client.send(request, token);
      if (!answer) return unexpected(answer.error().text());
      // Only 4xx and 5xx count as failures; any other status goes on to the body.
      if (answer->status >= 400 && answer->status <= 599) {
        return unexpected(fmt::format("HTTP {}", answer->status));
      }
      if (!answer->body) return unexpected(answer->body.error().text());
      return Fetched{std::move(*answer->body), answer->round_trip};
    };
    auto outcome = co_await base::run_blocking(*context_.blocking, std::move(work));
    // There are two layers: the outer result says whether the job ran to its end, the inner one
    // whether the request succeeded.
    if (!outcome) {
      if (outcome.error() == base::BlockingError::cancelled) co_return unexpected(Stopped{});
      co_return unexpected(std::string("the request failed unexpectedly"));
    }
    if (!*outcome) co_return unexpected(std::move(outcome->error()));
    co_return std::move(**outcome);
  }

  asio::awaitable<Step<void>> sleep(Clock::Duration duration) {
    auto slept = co_await base::sleep_for(*context_.clock, duration);
    if (!slept) co_return unexpected(Stopped{});
    co_return Step<void>{};
  }

  asio::awaitable<Step<void>> steps() {
    auto info_client = make_client(timing().info_timeout, true);
    if (!info_client) co_return unexpected(std::move(info_client.error()));
    auto ping_client = make_client(timing().ping_timeout, true);
    if (!ping_client) co_return unexpected(std::move(ping_client.error()));

    // Points at a local of this coroutine, so get() may only be called while steps() is running
    // and after this is set.
    client_ = &*info_client;
    auto info = co_await get("/info");
    if (!info && std::holds_alternative<Stopped>(info.error())) co_return unexpected(Stopped{});
    // Missing information is not fatal: it is logged, and the run goes on with whatever the record
    // already holds.
    if (!info) {
      base::log::warn(kLog, "speed test info: {}", std::get<std::string>(info.error()));
    } else {
      auto parsed = parse_info(info->body);
      if (parsed) {
        apply_info(*parsed, progress_);
      } else {
        base::log::warn(kLog, "speed test info: {}", parsed.error());
      }
    }
    // The shares add up to the whole: 0.02 + 0.08 + 0.45 + 0.45 = 1.
    progress_.progress = INFO_PROGRESS;
    emit();

    client_ = &*ping_client;
    auto latency = co_await measure_latency();
    if (!latency) co_return unexpected(std::move(latency.error()));
    auto down = co_await measure_transfer(Direction::Download);
    if (!down) co_return unexpected(std::move(down.error()));
    auto up = co_await measure_transfer(Direction::Upload);
    if (!up) co_return unexpected(std::move(up.error()));

    const auto [mean, jitter] = *latency;
    // Jitter enters the record only here, so every earlier event has null for it.
    progress_.latency_ms = round2(mean);
    progress_.jitter_ms = round2(jitter);
    progress_.phase = "done";
    progress_.progress = 1.0;
    emit();
    base::log::info(kLog, "speed test: {:.1f} ms, down {:.2f} Mbps, up {:.2f} Mbps", mean, *down,
                    *up);
    co_return Step<void>{};
  }

  // The mean of the timed pings and their jitter.
  asio::awaitable<Step<std::pair<double, double>>> measure_latency() {
    const double p0 = progress_.progress;
    // This ping is not timed, but unlike a timed one it must succeed, or the run fails here rather
    // than after ten more tries.
    auto warm = co_await get("/ping");
    if (!warm && std::holds_alternative<Stopped>(warm.error())) co_return unexpected(Stopped{});
    if (!warm) {
      co_return unexpected(fmt::format("the speed test server did not answer ({})",
                                       std::get<std::string>(warm.error())));
    }
    std::vector<double> samples;
    for (int i = 0; i < PING_COUNT; ++i) {
      auto ping = co_await get("/ping");
      if (ping) {
        // The request's own round trip, as the client sending it measured it: the run's
        // hand-offs to and from the blocking pool are no part of the latency.
        samples.push_back(milliseconds_of(ping->round_trip));
      } else if (std::holds_alternative<Stopped>(ping.error())) {
        co_return unexpected(Stopped{});
      } else {
        base::log::debug(kLog, "speed test ping {}: {}", i, std::get<std::string>(ping.error()));
      }
      if (!samples.empty()) progress_.latency_ms = round2(mean_of(samples));
      // Failed pings advance the bar too: after the fifth it stands at 0.02 + 5 × 0.08 / 10 =
      // 0.06.
      progress_.progress = p0 + (i + 1) * LATENCY_SHARE / PING_COUNT;
      emit();
      if (i + 1 < PING_COUNT) {
        auto slept = co_await sleep(timing().ping_gap);
        if (!slept) co_return unexpected(std::move(slept.error()));
      }
    }
    if (samples.empty()) co_return unexpected(std::string("no ping answered"));
    // Jitter is the mean absolute difference between neighbouring samples: 20, 24 and 21 ms give
    // (4 + 3) / 2 = 3.5. A failed ping leaves no sample, so its neighbours are compared directly;
    // a single sample gives 0.
    double jitter = 0;
    for (std::size_t k = 1; k < samples.size(); ++k)
      jitter += std::abs(samples[k] - samples[k - 1]);
    if (samples.size() > 1) jitter /= static_cast<double>(samples.size() - 1);
    co_return std::pair{mean_of(samples), jitter};
  }

  // Needs at least one sample, since it divides by their number; both callers check first.
  static double mean_of(const std::vector<double>& samples) {
    double sum = 0;
    for (const double s : samples) sum += s;
    return sum / static_cast<double>(samples.size());
  }

  void set_transfer_progress(double p0, std::uint64_t d0, Clock::Instant t_phase,
                             const PhaseShared& shared) {
    const double spent = std::chrono::duration<double>(context_.clock->now() - t_phase).count();
    const double span = std::chrono::duration<double>(timing().phase_span).count();
    // Progress follows the clock and not the bytes. With the default span, 3.3 s of 16.5 s adds
    // 0.2 × 0.45 = 0.09, and the cap keeps a late tick within this phase's share.
    progress_.progress = p0 + std::min(spent / span, 1.0) * PHASE_SHARE;
    progress_.data_bytes = d0 + shared.counter.load();
  }

  static std::uint64_t moved_since(std::uint64_t base, std::uint64_t now) {
    // An unsigned subtraction would wrap to a huge number if the count were below the base.
    return now > base ? now - base : 0;
  }

  // One transfer phase; its final rate.
  asio::awaitable<Step<double>> measure_transfer(Direction direction) {
    const bool download = direction == Direction::Download;
    const std::string_view name = download ? "download" : "upload";
    progress_.phase = std::string(name);
    const double p0 = progress_.progress;
    const std::uint64_t d0 = progress_.data_bytes;
    // Refers to the record's own field, so each tick's rate is in the next event without copying.
    auto& rate_field = download ? progress_.download_mbps : progress_.upload_mbps;

    auto shared = std::make_shared<PhaseShared>();
    // Built once before the workers start, so that making it costs no measured time.
    if (!download) shared->payload = make_payload(payload_seed(context_.wall_now()));
    std::vector<http::Client> clients;
    // All clients are built before any worker starts, so a failure here returns with nothing
    // running.
    for (int i = 0; i < WORKER_COUNT; ++i) {
      auto client = make_client(std::nullopt);
      if (!client) co_return unexpected(std::move(client.error()));
      clients.push_back(std::move(*client));
    }
    // Held by pointer so that the workers can be ended in mid-function; an early return destroys
    // the set as well.
    auto workers = std::make_unique<WorkerSet>();
    for (auto& client : clients) {
      workers->start(std::move(client), direction, context_.settings.base, timing().retry_pause,
                     shared);
    }
    const Clock::Instant t_phase = context_.clock->now();

    // Warm-up: progress only.
    for (;;) {
      const auto spent = context_.clock->now() - t_phase;
      if (spent >= timing().warm_up) break;
      // The last wait is cut to what is left of the warm-up. By default, 1500 ms at 250 ms a tick
      // makes about six waits.
      const auto wait = std::min<Clock::Duration>(timing().warm_up - spent, timing().tick);
      auto slept = co_await sleep(wait);
      if (!slept) co_return unexpected(std::move(slept.error()));
      set_transfer_progress(p0, d0, t_phase, *shared);
      emit();
    }

    // Bytes moved during the warm-up are left out of the rate. Count and time are read together so
    // that both describe the same moment.
    const std::uint64_t base = shared->counter.load();
    const Clock::Instant t0 = context_.clock->now();
    // The last tick is not shortened and may overrun the measuring time; the rate stays right
    // because it divides by the time really elapsed.
    while (context_.clock->now() - t0 < timing().measure) {
      auto slept = co_await sleep(timing().tick);
      if (!slept) co_return unexpected(std::move(slept.error()));
      const auto elapsed = context_.clock->now() - t0;
      rate_field = rate_mbps(moved_since(base, shared->counter.load()), elapsed);
      set_transfer_progress(p0, d0, t_phase, *shared);
      emit();
    }
    // Count and rate are taken before the workers are stopped, since waiting for them would
    // stretch the time. Bytes that arrive during the stop still enter data_bytes below, but not
    // the rate.
    const std::uint64_t final_count = shared->counter.load();
    const double rate = rate_mbps(moved_since(base, final_count), context_.clock->now() - t0);
    workers.reset();  // stops and waits for every worker
    progress_.data_bytes = d0 + shared->counter.load();

    const auto last_error = [&] {
      std::lock_guard lock(shared->error_lock);
      return shared->last_error.value_or("nothing came through");
    }();
    // Data that moved only during the warm-up does not count, so a connection that died early
    // fails the phase.
    if (final_count <= base) {
      co_return unexpected(fmt::format("no data during the {} test ({})", name, last_error));
    }
    // A moving counter is not enough for an upload: if no request was accepted and at least one
    // was refused, the rate would mean nothing.
    if (!download && shared->accepted.load() == 0 && shared->refused.load() > 0) {
      co_return unexpected(fmt::format("no data during the {} test ({})", name, last_error));
    }
    // Replaces the last tick's rate. No event is sent here; the values go out with the next
    // phase's first event or with "done".
    rate_field = rate;
    progress_.progress = p0 + PHASE_SHARE;
    if (download) {
      // The server that carried the most download bytes replaces the one from the information
      // step; with an empty tally that one stays.
      std::lock_guard lock(shared->tally_lock);
      if (auto busiest = busiest_server(shared->tally)) progress_.server = std::move(*busiest);
    }
    co_return rate;
  }

  RunContext context_;
  SpeedTestProgress progress_;
  const http::Client* client_ = nullptr;
};

}  // namespace

asio::awaitable<void> run_speed_test(RunContext context) {
  // The Run lives in this coroutine's frame, so its record and context last until go() has
  // finished.
  Run run(std::move(context));
  co_await run.go();
}

}  // namespace qv::speed_test
