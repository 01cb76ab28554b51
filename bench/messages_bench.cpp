// The window's message answers on the main thread (see README.md): messages_state and
// messages_bell over 500 cached messages against 5, each call timed on its own; the ratio of
// the medians and the 99th percentile, which must stay far below a frame (16.7 ms).

#include <fmt/format.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv/messages/messages.hpp"
#include "qv/messages/views.hpp"
#include "virtual_clock.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// Sets the size of the sorted sample: the 99th percentile of 2000 calls is read at index 1980, so
// 19 slower calls may lie above it without affecting the verdict.
constexpr int kCalls = 2000;
constexpr double kP99LimitMs = 2.0;

// Has no side effects: run_on_main drops the work it is given and returns false, and there is
// never a token.
struct QuietHost final : messages::Host {
  void emit_changed() override {}
  bool is_main_window_active() override { return true; }
  bool run_on_main(std::function<void()>) override { return false; }
  void open_main_window() override {}
  Result<void, std::string> open_link(const std::string&) override { return {}; }
  std::optional<base::SecureString> token() override { return std::nullopt; }
};

// `count` messages of every kind and display, some notifying, some seen in the bell.
messages::State cached_state(int count) {
  messages::State state;
  // The divisors 2, 3, 5, 7 and 11 share no factor, so the traits overlap in varied ways: message
  // 35 is news, modal, not notifying, seen and not dismissed, while message 0 is a promo that is
  // modal, notifying, seen and dismissed.
  for (int i = 0; i < count; ++i) {
    const auto id = fmt::format("message-{}", i);
    const char* kind = i % 3 == 0 ? "promo" : "news";
    // Doubled braces are literal braces to fmt. The day stays within 1 to 28, so it is valid
    // however large the count: message 30 gets day 03 and milliseconds 030.
    const auto text = fmt::format(
        R"({{"id":"{}","kind":"{}","title":"Title {}","body":"A body of some length for {}",)"
        R"("display":"{}","ctaAction":"url","ctaLabel":"Open","ctaUrl":"https://example.com/{}",)"
        R"("notify":{},"updatedAt":"2027-01-{:02}T08:00:00.{:03}Z","minVersionCode":1}})",
        id, kind, i, id, i % 7 == 0 ? "modal" : "banner", i, i % 2 == 0 ? "true" : "false",
        1 + i % 28, i % 1000);
    state.cached.push_back(*json::parse(text));
    if (i % 5 == 0) state.seen_at[id] = 1'800'000'000'000;
    if (i % 11 == 0) state.dismissed.push_back(id);
  }
  return state;
}

struct Figures {
  double median_ms;
  double p99_ms;
};

Figures time_calls(const std::function<void()>& call) {
  std::vector<double> times;
  times.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    call();
    // The end time is read while the argument is evaluated, before push_back stores it, so the
    // bookkeeping stays out of the sample.
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

}  // namespace

int main() {
  asio::io_context io;
  asio::thread_pool blocking(1);
  base::VirtualClock clock(1'800'000'000);
  QuietHost host;
  auto website = api::WebsiteClient::build("https://127.0.0.1:1", "QuorvelVPN/2.0.4 (macOS)");
  if (!website) return 2;
  messages::Installation installation;
  installation.version_code = 100;
  const auto make = [&](int count) {
    // The callback drops the coroutines it is given and io is never run, so the timings cover what
    // the calls do directly and not work started through either of them.
    return std::make_shared<messages::Messages>(
        messages::Services{host, io.get_executor(), blocking, [](asio::awaitable<void>) {}, clock,
                           clock},
        "/nonexistent/messages.json", *website, installation, cached_state(count));
  };
  auto few = make(5);
  auto many = make(500);
  bool met = true;
  const auto compare = [&](const char* name, const std::function<void(messages::Messages&)>& call) {
    const auto small = time_calls([&] { call(*few); });
    const auto large = time_calls([&] { call(*many); });
    fmt::print(
        "{}: 5 messages median {:.4f} ms p99 {:.4f} ms; 500 messages median {:.4f} ms "
        "p99 {:.4f} ms; ratio of medians {:.1f}\n",
        name, small.median_ms, small.p99_ms, large.median_ms, large.p99_ms,
        large.median_ms / small.median_ms);
    // Only the large set's 99th percentile decides the result; the ratio of medians is printed for
    // the reader. One miss in either comparison is enough, as nothing sets met back to true.
    if (large.p99_ms > kP99LimitMs) met = false;
  };
  compare("messages_state", [](messages::Messages& m) { (void)messages::messages_state(m); });
  compare("messages_bell", [](messages::Messages& m) { (void)messages::messages_bell(m); });
  fmt::print("target: p99 with 500 messages below {} ms: {}\n", kP99LimitMs,
             met ? "met" : "missed");
  blocking.join();
  // Status 1 means a missed target, while 2 above means that the website client could not be
  // built.
  return met ? 0 : 1;
}
