/*
 * Tests the coroutine that resolves one domain: the blocking lookup runs on a pool thread while
 * the coroutine waits on the context, bounded by a virtual clock. Success gives the addresses; a
 * failure or a passed limit gives an empty list and a debug line. Each test starts the lookup,
 * advances the clock if needed and then runs the context until a result arrives.
 */
#include "qv/vpn_core/split_resolve.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn_core::host {
namespace {

using namespace std::chrono_literals;

class SplitResolveTest : public ::testing::Test {
 protected:
  // Starts the lookup of `name` and runs what is ready.
  void start(std::string name, Lookup lookup) {
    asio::co_spawn(context, resolve(std::move(name), clock, pool, std::move(lookup)),
                   [this](std::exception_ptr, Addresses addresses) { result = addresses; });
    context.poll();
  }

  // Runs the context until the lookup has answered (bounded, in case it never does).
  void finish() {
    // The pool answers in real time, so this allows up to 1000 rounds of 10ms, about 10 seconds.
    for (int i = 0; i < 1000 && !result; ++i) context.run_one_for(10ms);
  }

  bool logged(std::string_view message) const {
    return logs.contains(base::log::Level::debug, "qv_vpn_core::split", message);
  }

  base::log::Capture logs;
  base::VirtualClock clock;
  asio::thread_pool pool{1};
  asio::io_context context;
  // Unset means the lookup has not answered yet; an empty list is an answer that found nothing.
  std::optional<Addresses> result;
};

TEST_F(SplitResolveTest, GivesTheAnswersAddresses) {
  const Addresses answer{asio::ip::make_address("192.0.2.1"),
                         asio::ip::make_address("2001:db8::1")};
  start("example.com", [&](std::string_view name) -> LookupResult {
    EXPECT_EQ(name, "example.com");
    return answer;
  });
  finish();
  EXPECT_EQ(result, answer);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SplitResolveTest, AFailureIsLoggedAndGivesNothing) {
  start("bad.example",
        [](std::string_view) -> LookupResult { return unexpected(LookupError{"no such host"}); });
  finish();
  // Compared with an empty list, not with an unset result, so a lookup that never finished fails
  // here.
  EXPECT_EQ(result, Addresses{});
  EXPECT_TRUE(logged("split: bad.example did not resolve: no such host"));
}

TEST_F(SplitResolveTest, ALookupLongerThanFiveSecondsGivesNothing) {
  std::promise<void> release;
  // The gate keeps the pool thread blocked until the promise is fulfilled, so the answer can only
  // come from the limit.
  start("slow.example", [gate = release.get_future().share()](std::string_view) -> LookupResult {
    gate.wait();
    return Addresses{asio::ip::make_address("192.0.2.1")};
  });
  // One millisecond short of the limit there must be no result; the next step reaches it exactly.
  clock.advance(kSplitLookupLimit - 1ms, context);
  EXPECT_FALSE(result.has_value());
  clock.advance(1ms, context);
  finish();
  EXPECT_EQ(result, Addresses{});
  EXPECT_TRUE(logged("split: slow.example took too long to resolve"));
  // Comes after the checks, which shows that the result did not wait for the lookup. Without it
  // the pool thread would stay blocked and the join would never return.
  release.set_value();
  pool.join();
}

}  // namespace
}  // namespace qv::vpn_core::host
