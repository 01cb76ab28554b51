/*
 * Checks the conversions between raw native values and C++ types: codes to results and statuses,
 * start options to their cleaned form, and a profile's JSON text to a tunnel configuration. It
 * also checks the completion pair, whose one end takes an answer from the native side while the
 * other waits for it or gives up. The tests share no state. Where a coroutine is involved, the
 * test polls its own context by hand, so each step happens at a known point.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../src/start_options.hpp"
#include "qv/native_vpn/completion.hpp"
#include "qv/native_vpn/native_error.hpp"
#include "qv/native_vpn/native_status.hpp"
#include "qv/native_vpn/vpn_profile.hpp"

namespace qv::native_vpn {
namespace {

TEST(CompletionResultTest, CodesBecomeResults) {
  struct Case {
    std::int32_t code;
    std::optional<std::string> message;
    Result<std::string, NativeError> expected;
  };
  // Code 0 succeeds, with an empty string when there is no message. Codes 2 and 3 have fixed
  // errors and drop the message. The other codes here, 1 and 7, fail with the message, or with
  // "fail" when there is none.
  const Case cases[] = {
      {0, std::nullopt, std::string()},
      {0, "reply", std::string("reply")},
      {1, std::nullopt, unexpected(NativeError(NativeError::Failed{"fail"}))},
      {7, "x", unexpected(NativeError(NativeError::Failed{"x"}))},
      {2, "the user said no", unexpected(NativeError(NativeError::Denied{}))},
      {3, "whatever", unexpected(NativeError(NativeError::NoConfiguration{}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completion_result(c.code, c.message), c.expected) << c.code;
  }
  EXPECT_EQ(NativeError(NativeError::Denied{}).text(), "the VPN permission was not given");
  EXPECT_EQ(NativeError(NativeError::NoConfiguration{}).text(), "no VPN configuration yet");
}

TEST(NativeStatusTest, ReportsBecomeValues) {
  using namespace native_status;
  struct Case {
    std::int32_t kind;
    std::int32_t code;
    std::optional<std::string> message;
    NativeStatus expected;
  };
  // Kind 0 reports the tunnel and kind 2 IKEv2; a status code out of range, such as 9 or -1,
  // becomes Invalid. The other kinds here, 1 and the unknown 7, are read as extension reports.
  // There an error number is carried as 100 plus the number, so 105 gives 5 and 100 gives 0, while
  // the unlisted code 2 is a failure with number 0. A message byte that is not UTF-8 is replaced
  // by U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {0, 3, std::nullopt, Tunnel{VpnStatus::Connected}},
      {0, 9, std::nullopt, Tunnel{VpnStatus::Invalid}},
      {0, -1, std::nullopt, Tunnel{VpnStatus::Invalid}},
      {2, 2, std::nullopt, Ikev2{VpnStatus::Connecting}},
      {1, 0, std::nullopt, ExtensionReady{}},
      {7, 0, std::nullopt, ExtensionReady{}},
      {1, 1, std::nullopt, ExtensionNeedsApproval{}},
      {1, 3, std::nullopt, ExtensionAfterReboot{}},
      {1, 105, "m", ExtensionFailed{5, "m"}},
      {1, 100, "m", ExtensionFailed{0, "m"}},
      {1, 2, std::nullopt, ExtensionFailed{0, ""}},
      {1, 104, "\xff", ExtensionFailed{4, "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_status_from(c.kind, c.code, c.message), c.expected) << c.kind << "/" << c.code;
  }
}

TEST(CompletionTest, AnswerReachesTheWaiter) {
  asio::io_context context;
  auto [done, waiter] = make_completion();
  // The outer optional tells whether the coroutine has finished, the inner one is what `wait`
  // returned.
  std::optional<std::optional<NativeAnswer>> got;
  // The waiter and the result are passed as parameters because those live in the coroutine's
  // frame. Captures would belong to the temporary lambda, which is gone before the coroutine runs.
  asio::co_spawn(
      context,
      [](CompletionWaiter waiter, std::optional<std::optional<NativeAnswer>>& got)
          -> asio::awaitable<void> { got = co_await waiter.wait(); }(std::move(waiter), got),
      asio::detached);
  // Runs the coroutine up to its wait. With no answer yet it has to stay suspended.
  context.poll();
  EXPECT_FALSE(got.has_value());
  done.complete(0, "hello");
  done.complete(1, "second answers are ignored");
  // A context that has run out of work stays stopped and its `poll` returns at once; `restart`
  // clears that state.
  context.restart();
  context.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (NativeAnswer{0, "hello"}));
}

TEST(CompletionTest, WaiterThatGivesUpTellsTheNativeSideAndItsLateAnswerIsDropped) {
  int told = 0;
  {
    auto [done, waiter] = make_completion();
    done.on_abandoned([&] { ++told; });
    { auto gone = std::move(waiter); }
    // The callback runs while the waiter is being destroyed, so the count is right without running
    // any context.
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(done.abandoned());
    done.complete(0, std::string(1 << 16, 'x'));  // freed, never read
    done.on_abandoned([&] { ++told; });           // already gone: runs at once
    EXPECT_EQ(told, 2);
  }
  {
    auto [done, waiter] = make_completion();
    done.on_abandoned([&] { ++told; });
    done.complete(0);
  }
  EXPECT_EQ(told, 2);  // an answered call is not abandoned
  {
    auto [done, waiter] = make_completion();
    { auto gone = std::move(done); }  // the native side drops its end unanswered
    // With the other end gone there can be no answer, and `poll` says so by returning nothing.
    EXPECT_FALSE(waiter.poll().has_value());
  }
}

TEST(StartOptionsTest, NullsAreLeftOut) {
  const auto options = nlohmann::json::parse(
      R"({"connect":{"location":"de","token":null},"list":[1,null,{"a":null}],"gone":null})");
  // Nulls go at every depth, from arrays as well as objects. An object left without members stays:
  // `[1,null,{"a":null}]` becomes `[1,{}]`.
  EXPECT_EQ(clean_start_options(options),
            nlohmann::json::parse(R"({"connect":{"location":"de"},"list":[1,{}]})"));
}

TEST(VpnProfileTest, ProfileSetsFlagsAndRules) {
  using netext::InterfaceTypeMatch;
  using netext::OnDemandAction;
  using netext::OnDemandRule;
  struct Case {
    std::string profile;
    bool arm;
    bool on_demand_before;
    std::string description;
  };
  // On-demand ends up on when the profile enables it, at least one rule is valid, and either `arm`
  // is set or it was on before. The number 1 counts as true, the string "yes" does not. Excluding
  // local networks has an effect only together with including all networks. None of the five
  // entries in the list that starts with "cellular" gives a rule, and an empty list turns
  // on-demand off even when armed. Sections of the wrong type count as absent.
  const Case cases[] = {
      {R"({"kill_switch":{"include_all_networks":false,"exclude_local_networks":true}})", false,
       false, "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=0 rules=[]"},
      {R"({"kill_switch":{"include_all_networks":1,"exclude_local_networks":true,)"
       R"("enforce_routes":"yes","exclude_apns":false}})",
       false, false,
       "includeAllNetworks=1 excludeLocalNetworks=1 enforceRoutes=0 onDemand=0 rules=[]"},
      {R"({"on_demand":{"enabled":true,"rules":[{"action":"connect"}]}})", false, false,
       "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=0 "
       "rules=[connect/any]"},
      {R"({"on_demand":{"enabled":true,"rules":[{"action":"connect"}]}})", true, false,
       "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=1 "
       "rules=[connect/any]"},
      {R"({"on_demand":{"enabled":1,"rules":[{"action":"connect","interface":"wifi"},)"
       R"({"action":"disconnect","interface":"ethernet"},{"action":"ignore","interface":"any"}]}})",
       false, true,
       "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=1 "
       "rules=[connect/wifi, disconnect/ethernet, ignore/any]"},
      {R"({"on_demand":{"enabled":true,"rules":[{"action":"connect","interface":"cellular"},)"
       R"({"action":"reconnect"},{"interface":"wifi"},5,{"action":"connect","interface":2}]}})",
       true, true,
       "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=0 rules=[]"},
      {R"({"on_demand":{"enabled":"yes","rules":[{"action":"connect"}]}})", true, true,
       "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=0 rules=[]"},
      {R"({"kill_switch":[],"on_demand":"on"})", true, true,
       "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=0 rules=[]"},
  };
  for (const auto& c : cases) {
    netext::TunnelConfiguration configuration;
    // Start from the state that the case names, since the result depends on it when `arm` is
    // false.
    configuration.on_demand_enabled = c.on_demand_before;
    ASSERT_TRUE(apply_vpn_profile(configuration, c.profile, c.arm).has_value()) << c.profile;
    EXPECT_EQ(describe_vpn_profile(configuration), c.description) << c.profile;
  }

  // The descriptions above show no network names, so the SSID list is compared on the rule itself.
  // A rule that names no interface matches any.
  netext::TunnelConfiguration configuration;
  ASSERT_TRUE(
      apply_vpn_profile(
          configuration,
          R"({"on_demand":{"enabled":true,"rules":[{"action":"connect","ssid_match":["home"]}]}})",
          true)
          .has_value());
  EXPECT_EQ(
      configuration.on_demand_rules,
      (std::vector<OnDemandRule>{{OnDemandAction::Connect, InterfaceTypeMatch::Any, {"home"}}}));
}

TEST(VpnProfileTest, SettingsTextBecomesTheProviderConfiguration) {
  netext::TunnelConfiguration configuration;
  // The old entries show that the provider configuration is replaced as a whole and not merged:
  // "other" has to disappear.
  configuration.provider_configuration = {{"settings", "old"}, {"other", 1}};
  ASSERT_TRUE(apply_vpn_profile(configuration, R"({"settings":"{\"kill_switch\":true}"})", false)
                  .has_value());
  // The settings stay a string. Their JSON is not parsed into nested values.
  EXPECT_EQ(configuration.provider_configuration,
            nlohmann::json({{"settings", R"({"kill_switch":true})"}}));
  // Settings that are not a string leave an empty object, not the earlier text.
  ASSERT_TRUE(apply_vpn_profile(configuration, R"({"settings":5})", false).has_value());
  EXPECT_EQ(configuration.provider_configuration, nlohmann::json::object());
}

TEST(VpnProfileTest, NotAnObjectChangesNothing) {
  netext::TunnelConfiguration configuration;
  configuration.include_all_networks = true;
  configuration.provider_configuration = {{"settings", "kept"}};
  const auto before = configuration;
  // Empty text, an array, null, broken JSON and a bare string share one error. The comparison with
  // `before` makes sure that a failed call leaves no partial change.
  for (std::string_view profile : {"", "[]", "null", "{", "\"x\""}) {
    auto applied = apply_vpn_profile(configuration, profile, true);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "the VPN profile is not a JSON object");
    EXPECT_EQ(configuration, before);
  }
}

}  // namespace
}  // namespace qv::native_vpn
