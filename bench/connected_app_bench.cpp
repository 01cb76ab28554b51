// CPU of the real desktop app while connected: the bundle's app in a desktop session under Xvfb,
// signed in, connected to paris through its window (a real click on the connect button) against
// the real tunnel-extension and the local service. The home page then redraws its connection
// time and polls statistics once a second. After 10 s to settle, the CPU time of the app and
// every process it started (the web engine's) over 60 s, as a share of one core; target at most
// 2 %. Runs as root (a service world); see README.md. Not a test: it prints the figure.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop_app_world.hpp"
#include "process_cpu.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTargetShare = 0.02;
constexpr auto kSettle = 10s;
constexpr auto kMeasured = 60s;

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class ConnectedAppBench : public DesktopAppWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppWorld::SetUp());
    if (IsSkipped()) return;
    world_->offer_locations({"paris", "london"});
    ASSERT_NO_FATAL_FAILURE(seed_minted_session("bench@example.com", "bench-password-1"));
  }
};

TEST_F(ConnectedAppBench, ShareOfOneCoreWhileConnected) {
  // QV_BENCH_NO_COMPOSITING=1: the web engine paints without compositing, for comparison.
  const char* plain = std::getenv("QV_BENCH_NO_COMPOSITING");
  start_desktop_app({}, plain != nullptr && std::string_view(plain) == "1"
                            ? std::vector<std::string>{"WEBKIT_DISABLE_COMPOSITING_MODE=1"}
                            : std::vector<std::string>{});
  desktop_session::Point button;
  ASSERT_NO_FATAL_FAILURE(press_connect(button));
  ASSERT_EQ(wait_for_state("connected", 150s).value("type", ""), "connected") << logs();
  ASSERT_GE(connect_ring_turns(kConnectGreen, button, 60s), kConnectPixels) << app_log();

  std::this_thread::sleep_for(kSettle);
  const auto polls_before = count_of(app_log(), "statistics from the window");
  const long long ticks_before = bench::tree_ticks(desktop_app_->pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const long long ticks_after = bench::tree_ticks(desktop_app_->pid());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto polls = count_of(app_log(), "statistics from the window") - polls_before;
  ASSERT_GE(polls, 30U) << "the page did not poll as connected";
  EXPECT_EQ(get_state().value_or(Json::object()).value("type", ""), "connected");

  const double share = bench::share_of_one_core(ticks_after - ticks_before, seconds);
  fmt::print(
      "connected app: {:.2f} % of one core over {:.0f} s ({} statistics polls); target at most "
      "{:.0f} %, ratio {:.2f}\n",
      share * 100, seconds, polls, kTargetShare * 100, share / kTargetShare);
  RecordProperty("share_percent", fmt::format("{:.2f}", share * 100));

  click_at(button);
  wait_until_down();
}

}  // namespace
}  // namespace qv::e2e
