#include <fmt/format.h>
#include <gmock/gmock.h>

#include <functional>
#include <thread>

#include "fault_world.hpp"

namespace qv::e2e {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kConnectV2 = "/v2/vpn/connect";
constexpr std::string_view kConnectV1 = "/vpn/connect";
// A hanging call ends at the client's 30 s limit, then the version-1 call hangs as long.
constexpr auto kFaultFailBound = std::chrono::seconds(90);
// The first pause of a reconnect series is 5 s; a connect takes about one more.
constexpr auto kFaultRecoverBound = std::chrono::seconds(30);

// One fault of the local service: how it starts and how it ends. Scripted answers end by
// themselves once the two connect calls (version 2, then its fall-back to version 1) took them.
struct ServiceFault {
  std::string name;
  std::function<void()> inject;
  std::function<void()> remove;
};

class ServiceFaultTest : public FaultWorld {
 protected:
  void script_both(const local_service::ScriptedAnswer& answer) {
    for (const auto path : {kConnectV2, kConnectV1}) {
      world_->service().script("POST", std::string(path), answer);
    }
  }

  std::vector<ServiceFault> faults() {
    const auto nothing = [] {};
    return {
        {"service answers 503",
         [this] { script_both({.status = 503, .body = R"({"detail":"Service Unavailable"})"}); },
         nothing},
        {"service hangs",
         [this] {
           local_service::ScriptedAnswer hang;
           hang.hang = true;
           script_both(hang);
         },
         nothing},
        {"service TCP dropped", [this] { drop_service_tcp(); }, [this] { allow_service_tcp(); }},
    };
  }

  // The probes saw no echo request outside (the kill switch held) and, after recovery,
  // replies through the tunnel.
  void expect_blocked_then_tunnelled(Probes& probes) {
    std::this_thread::sleep_for(kProbeAfterRecovery);
    const auto seen = probes.stop();
    EXPECT_THAT(describe(echo_requests(seen.outside)), IsEmpty());
    EXPECT_GT(seen.replies, 0) << "of " << seen.sent << " probes:\n" << seen.ping_log;
  }

  void wait_until_started() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto state = get_state();
      if (state && state->value("type", "") != "disconnected") return;
      ASSERT_LT(Clock::now(), deadline) << extension_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void app_connect() {
    auto answer = request({{"type", "connect"}, {"token", kToken}, {"location", kLocation}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  void toggle_ad_block() {
    ad_block_ = !ad_block_;
    auto answer = request(
        {{"type", "set_filters"},
         {"filters",
          {{"ad_block", ad_block_}, {"anti_malware", false}, {"family_safe_mode", false}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  bool ad_block_ = false;
};

// A first connect that meets the fault fails and, with the kill switch on, leaves the
// machine blocked; once the fault ends the app's connect gets through.
TEST_F(ServiceFaultTest, FirstConnectFailsBlockedAndConnectsOnceTheFaultEnds) {
  for (const auto& fault : faults()) {
    SCOPED_TRACE(fault.name);
    fault.inject();
    save_settings({{"kill_switch", true}});
    start();
    // Probing starts once the core has left disconnected: the block is then in place.
    ASSERT_NO_FATAL_FAILURE(wait_until_started());
    Probes probes(*world_);
    const Json failed = wait_for_state("blocked", kFaultFailBound);
    ASSERT_EQ(failed.value("type", ""), "blocked") << failed.dump() << "\n" << extension_log();
    EXPECT_THAT(failed.value("reason", ""), StartsWith("Could not connect: "));

    fault.remove();
    const auto removed = Clock::now();
    ASSERT_NO_FATAL_FAILURE(app_connect());
    ASSERT_NO_FATAL_FAILURE(
        expect_recovery(fmt::format("first connect: {}", fault.name), removed, kFaultRecoverBound));
    expect_blocked_then_tunnelled(probes);
    stop();
  }
}

// A settings change that needs a new peer meets the fault: the core keeps reconnecting (the
// kill switch holds traffic meanwhile) and is connected again after the fault ends.
TEST_F(ServiceFaultTest, ReconnectRetriesThroughTheFault) {
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", true}}));
  for (const auto& fault : faults()) {
    SCOPED_TRACE(fault.name);
    fault.inject();
    Probes probes(*world_);
    ASSERT_NO_FATAL_FAILURE(toggle_ad_block());
    const Json failed = wait_for_state("reconnecting", kFaultFailBound);
    ASSERT_EQ(failed.value("type", ""), "reconnecting") << failed.dump() << "\n" << extension_log();
    EXPECT_EQ(failed.value("location", ""), kLocation);

    fault.remove();
    const auto removed = Clock::now();
    ASSERT_NO_FATAL_FAILURE(
        expect_recovery(fmt::format("reconnect: {}", fault.name), removed, kFaultRecoverBound));
    expect_blocked_then_tunnelled(probes);
  }
}

}  // namespace
}  // namespace qv::e2e
