/*
 * Drives `cleanup_1x` over seeded proxy configurations and a scripted extension manager, then
 * drives the bridge's split-proxy calls with their completions held back. The clean-up tests run
 * one coroutine to its end on a local `io_context` and compare its answer, the recorded steps and
 * the requests the manager was asked for. The overlap test polls instead, because nothing
 * completes until the test answers the call it holds. The fakes share no lock: their work runs on
 * the thread that runs or polls the context.
 */
#include "qv/native_vpn/split_cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <variant>

#include "native_stub.hpp"
#include "qv/native_vpn/native_bridge.hpp"

namespace qv::native_vpn {
namespace {

using sysext::ExtensionError;
using sysext::ExtensionRequest;
using sysext::RequestResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string k1x(kSplitProxy1xIdentifier);
const std::string kTunnel(kTunnelExtensionIdentifier);

// A seeded list of configurations that records the steps taken on it; a step on an index in
// `failing` fails with "step N failed".
class SeededConfigurations final : public ProxyConfigurations {
 public:
  std::vector<ProxyConfiguration> list;
  std::optional<std::string> load_error;
  std::vector<std::size_t> failing;
  std::vector<std::string> steps;

  // A load error wins over the seeded list, so a test can set it without clearing `list`.
  asio::awaitable<Result<std::vector<ProxyConfiguration>, std::string>> load_all() override {
    if (load_error) co_return unexpected(*load_error);
    co_return list;
  }
  asio::awaitable<Result<void, std::string>> convert(std::size_t index) override {
    co_return step("convert", index);
  }
  asio::awaitable<Result<void, std::string>> remove(std::size_t index) override {
    co_return step("remove", index);
  }

 private:
  Result<void, std::string> step(const char* what, std::size_t index) {
    // Recorded before the failure check, so a failed step still shows in `steps`. The list itself
    // is left alone, so an index keeps meaning the position that `load_all` gave.
    steps.push_back(fmt::format("{} {}", what, index));
    if (std::find(failing.begin(), failing.end(), index) != failing.end()) {
      return unexpected(fmt::format("step {} failed", index));
    }
    return {};
  }
};

using Outcome = std::variant<RequestResult, ExtensionError>;

// Answers every request on the context with one outcome, and remembers what was asked.
class ScriptedManager final : public sysext::ExtensionManager {
 public:
  ScriptedManager(asio::io_context& context, Outcome outcome)
      : context_(context), outcome_(std::move(outcome)) {}
  std::vector<std::pair<ExtensionRequest::Kind, std::string>> asked;

  void submit(std::shared_ptr<const ExtensionRequest> request) override {
    asked.emplace_back(request->kind, request->identifier);
    // Posted, not called inside `submit`, so the delegate hears the answer only after `submit` has
    // returned. The captured pointer keeps the request alive until then, and the outcome is copied
    // so that a further request gets the same one.
    asio::post(context_, [request, outcome = outcome_] {
      if (auto* result = std::get_if<RequestResult>(&outcome)) {
        request->delegate->finished(*request, *result);
      } else {
        request->delegate->failed(*request, std::get<ExtensionError>(outcome));
      }
    });
  }

 private:
  asio::io_context& context_;
  Outcome outcome_;
};

template <class T>
T run_cleanup(asio::io_context& context, asio::awaitable<T> operation) {
  std::optional<T> out;
  // Capturing `out` by reference holds because `run` below returns only after the context is out
  // of work, while this frame still exists.
  asio::co_spawn(context, std::move(operation),
                 [&](std::exception_ptr, T value) { out = std::move(value); });
  context.run();
  // `run` leaves the context stopped; without the restart, a second call on the same context would
  // return at once and leave `out` empty.
  context.restart();
  return std::move(*out);
}

TEST(SplitCleanupTest, WalksTheListAndDeactivatesOnlyWhenEveryStepWent) {
  const ProxyConfiguration other{"com.other.proxy", "Other"};
  // `first_1x` and `later_1x` differ only in their description, yet the expected counts include
  // both: the identifier is what marks a 1.x entry.
  const ProxyConfiguration first_1x{k1x, std::string(kSplitProxy1xDescription)};
  const ProxyConfiguration later_1x{k1x, ""};
  const ProxyConfiguration split{kTunnel, "Quorvel Split Tunnel"};
  const ExtensionError not_found{true, sysext::error_code::kExtensionNotFound, "not installed"};
  struct Case {
    const char* name;
    std::vector<ProxyConfiguration> list;
    std::vector<std::size_t> failing;
    Outcome deactivation;
    std::vector<std::string> steps;
    CleanupAnswer answer;
    // Whether a deactivation was requested, not whether it succeeded: the refused case has true
    // here and still answers 1.
    bool deactivated;
  };
  // In the first case index 0 belongs to another app and is skipped, 1 is converted, and 2 and 3
  // are removed, which makes the count 3. With a split-tunnel entry already in the list nothing is
  // converted. Code 4 gives answer 0 only when the error's first field is true; the last case has
  // the same code with false and gives 1.
  const Case cases[] = {
      {"three 1.x: the first converted, two removed",
       {other, first_1x, later_1x, later_1x},
       {},
       RequestResult::Completed,
       {"convert 1", "remove 2", "remove 3"},
       {0, "3 configuration(s) of 1.x cleaned up; extension deactivated"},
       true},
      {"the split-tunnel configuration exists: every 1.x removed",
       {first_1x, split, later_1x},
       {},
       RequestResult::WillCompleteAfterReboot,
       {"remove 0", "remove 2"},
       {0, "2 configuration(s) of 1.x cleaned up; extension deactivated (after a restart)"},
       true},
      {"nothing left (a second run): not found counts as done",
       {split},
       {},
       not_found,
       {},
       {0, "0 configuration(s) of 1.x cleaned up; extension not deactivated: not installed (4)"},
       true},
      {"failed steps are all reported and block the deactivation",
       {first_1x, later_1x, later_1x},
       {0, 2},
       RequestResult::Completed,
       {"convert 0", "remove 1", "remove 2"},
       {1, "step 0 failed; step 2 failed"},
       false},
      {"a refused deactivation fails",
       {later_1x},
       {},
       ExtensionError{true, sysext::error_code::kAuthorizationRequired, "refused"},
       {"convert 0"},
       {1, "1 configuration(s) of 1.x cleaned up; extension not deactivated: refused (13)"},
       true},
      {"another layer's code 4 is a failure",
       {},
       {},
       ExtensionError{false, 4, "elsewhere"},
       {},
       {1, "0 configuration(s) of 1.x cleaned up; extension not deactivated: elsewhere (4)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    SeededConfigurations configurations;
    configurations.list = c.list;
    configurations.failing = c.failing;
    ScriptedManager manager(context, c.deactivation);
    EXPECT_EQ(run_cleanup(context, cleanup_1x(configurations, manager)), c.answer);
    EXPECT_EQ(configurations.steps, c.steps);
    if (c.deactivated) {
      // Matches exactly one request, so a repeated deactivation would fail the case too.
      EXPECT_THAT(manager.asked, ElementsAre(std::pair(ExtensionRequest::Kind::Deactivation, k1x)));
    } else {
      EXPECT_THAT(manager.asked, IsEmpty());
    }
  }
}

TEST(SplitCleanupTest, ALoadErrorChangesNothing) {
  asio::io_context context;
  SeededConfigurations configurations;
  configurations.load_error = "no preferences";
  ScriptedManager manager(context, RequestResult::Completed);
  EXPECT_EQ(run_cleanup(context, cleanup_1x(configurations, manager)),
            (CleanupAnswer{1, "no preferences"}));
  EXPECT_THAT(manager.asked, IsEmpty());
}

// Holds every split-proxy call's completion until the test answers it.
class HeldSplitNative final : public testing::NativeStub {
 public:
  std::vector<std::string> calls;
  std::deque<Completion> held;
  // Answered at once, so `held` contains split-proxy and clean-up completions only.
  void send(std::string, Completion done) override { done.complete(1); }
  void apply_split_proxy(std::optional<std::string> rules, bool, Completion done) override {
    calls.push_back(rules.value_or("off"));
    held.push_back(std::move(done));
  }
  void cleanup_1x(Completion done) override {
    calls.push_back("cleanup");
    held.push_back(std::move(done));
  }
};

TEST(SplitProxyLockTest, ChangesAndTheCleanUpNeverOverlap) {
  asio::io_context context;
  auto native = std::make_shared<HeldSplitNative>();
  NativeBridge bridge(native);
  std::vector<std::string> finished;
  auto spawn = [&](asio::awaitable<std::string> op) {
    asio::co_spawn(context, std::move(op),
                   [&](std::exception_ptr, std::string name) { finished.push_back(name); });
  };
  auto apply = [&](std::optional<std::string> rules) -> asio::awaitable<std::string> {
    // Taken before `rules` is moved into the call below.
    const std::string name = rules.value_or("off");
    auto applied = co_await bridge.apply_split_proxy(std::move(rules), true);
    co_return applied ? name : "failed";
  };
  auto cleanup = [&]() -> asio::awaitable<std::string> {
    auto summary = co_await bridge.cleanup_1x();
    co_return summary ? *summary : "failed";
  };
  // The operations start in this order, and the expected order of calls further down relies on it.
  // The lambdas are named locals because their coroutines reach the captures through the lambda
  // object, which must outlive them.
  spawn(apply("a"));
  spawn(cleanup());
  spawn(apply(std::nullopt));
  context.poll();
  // Only the first holder reached the native side.
  EXPECT_THAT(native->calls, ElementsAre("a"));
  for (int answered = 0; answered < 3; ++answered) {
    // An assertion that ends the test, since `front` on an empty queue is undefined. A size of 2
    // would mean that two calls overlapped.
    ASSERT_EQ(native->held.size(), 1u);
    auto done = std::move(native->held.front());
    native->held.pop_front();
    // Round 0 ends "a" and lets the clean-up through, round 1 answers it with "summary", and round
    // 2 ends "off". The completion was taken off the queue first, so the next round counts only
    // the call that this answer releases.
    done.complete(0, answered == 1 ? std::optional<std::string>("summary") : std::nullopt);
    context.restart();
    context.poll();
  }
  EXPECT_THAT(native->calls, ElementsAre("a", "cleanup", "off"));
  EXPECT_THAT(finished, ElementsAre("a", "summary", "off"));
}

}  // namespace
}  // namespace qv::native_vpn
