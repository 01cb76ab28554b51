// The browser-proxy daemon with its real engine against the local service and its exits.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine_world.hpp"
#include "qv/world/world_user.hpp"

namespace qv::browser_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_core::AppRoute;
using browser_core::ConnectionStatus;
using browser_core::RuntimeState;
using testing::kExit;

// Gives each test a service world of its own with a daemon started inside it. Tests send commands
// or change the service and its exit, then wait on the runtime state the daemon writes, since a
// command's reply does not carry the outcome.
class DaemonEngineWorldTest : public testing::EngineWorld<> {
 protected:
  // The options are read here once, so a derived fixture has to fill world_options_ before SetUp
  // runs. Where a world cannot be made the test is skipped, not failed.
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = world::ServiceWorld::create(world_options_);
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    start_in(*world_, world_->world().directory() / "browser");
  }

  // The base goes first, so that what it stops still has its world; the world is destroyed only
  // afterwards.
  void TearDown() override {
    EngineWorld<>::TearDown();
    world_.reset();
  }

  // The nonces of the lease keys in the identity file.
  std::set<std::string> lease_nonces() const {
    std::ifstream in(identity_folder() / "identity.json");
    // With exceptions off, a missing or half-written file parses to a discarded value, which is no
    // object, so the result is an empty set. Callers therefore check the size before they compare
    // nonces.
    const auto identity = nlohmann::json::parse(in, nullptr, false);
    std::set<std::string> nonces;
    if (identity.is_object() && identity.contains("leaseKeys")) {
      for (const auto& [nonce, key] : identity["leaseKeys"].items()) nonces.insert(nonce);
    }
    return nonces;
  }

  world::ServiceWorld::Options world_options_;
  std::unique_ptr<world::ServiceWorld> world_;
};

// The exit's leases are due for renewal a second after they are granted (the least a policy
// may ask).
class DaemonEngineDueLeaseWorldTest : public DaemonEngineWorldTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, where the world is created from
  // these options.
  DaemonEngineDueLeaseWorldTest() {
    world_options_.exit_lease = qv::local_service::ExitLeasePolicy{
        .version = 1, .authorizationSeconds = 600, .renewAfterSeconds = 1};
  }
};

TEST_F(DaemonEngineWorldTest, SignsInByCodeConnectsThroughTheExitAndSignsOut) {
  sign_in_and_connect();
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  const fs::path identity = identity_folder() / "identity.json";
  EXPECT_TRUE(fs::exists(identity));
  // With the record emptied, a sign-out request found below can only have come after the sign-in.
  service().clear_requests();

  const auto logout = command(R"({"v":1,"type":"LOGOUT"})");
  ASSERT_EQ(logout["ok"], true) << logout.dump();
  // Both conditions must hold in the same state, because the checks that follow read the service
  // and the files once, without polling.
  const auto runtime = runtime_when([](const RuntimeState& r) {
    return r.appRequired == AppRoute::signin && r.status == ConnectionStatus::disconnected;
  });
  EXPECT_FALSE(runtime.error) << *runtime.error;
  EXPECT_TRUE(service().leases().empty()) << "the lease is closed at the exit";
  const auto requests = service().requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const qv::local_service::RecordedRequest& r) {
    return r.method == "POST" && r.path == "/api/ios/auth/signout";
  })) << "signed out at the service";
  EXPECT_FALSE(fs::exists(identity));
  EXPECT_FALSE(proxy_state().account());
  // Compared as raw text: the file has to remain and hold an empty list. A missing file would read
  // as an empty string and fail.
  std::ifstream servers(group_folder() / "state" / "servers.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(servers), {}), "[]");
}

TEST_F(DaemonEngineWorldTest, ATokenRevokedAtTheServiceSignsOutLocally) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  service().revoke_browser_tokens();
  // The extension's refresh asks the service for the session again.
  const auto refresh = command(R"({"v":1,"type":"SERVERS"})");
  // The command is answered ok even though the tokens are revoked; the sign-out shows only in the
  // runtime state.
  EXPECT_EQ(refresh["ok"], true) << refresh.dump();
  const auto runtime =
      runtime_when([](const RuntimeState& r) { return r.appRequired == AppRoute::signin; });
  EXPECT_NE(runtime.status, ConnectionStatus::connected);
  EXPECT_FALSE(proxy_state().account());
}

TEST_F(DaemonEngineWorldTest, AStoppedExitFailsTheCheckAndItsReturnConnectsAgain) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  auto* exit = service().exit(std::string(kExit.id));
  ASSERT_NE(exit, nullptr);
  exit->set_down(true);
  const auto check = command(R"({"v":1,"type":"CHECK"})");
  // The reply says that the check was taken, not that it passed. The failure arrives as a blocked
  // state with an error and no address.
  EXPECT_EQ(check["ok"], true) << check.dump();
  const auto blocked =
      runtime_when([](const RuntimeState& r) { return r.status == ConnectionStatus::blocked; });
  EXPECT_TRUE(blocked.error);
  EXPECT_FALSE(blocked.ip);

  // The new attempt comes 30 s after the failure.
  exit->set_down(false);
  // 90 s covers the 30 s pause before the new attempt and leaves 60 s for connecting.
  const auto again = runtime_when(connected, 90s);
  EXPECT_EQ(again.ip, kExit.address);
}

// Left alone, a connected provider stamps "runtime.json" with a new heartbeat at least every 30 s.
TEST_F(DaemonEngineWorldTest, TheHeartbeatIsRewrittenEvery30Seconds) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  std::vector<browser_core::Millis> beats;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // The first beat may be read at any point of its interval, so three beats need at most about 60
  // s of the 90 s. They give two gaps to compare.
  while (beats.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const auto runtime = proxy_state().runtime();
    // Polling every 250 ms sees the same beat many times; it is stored only when it differs from
    // the last one. A state that cannot be read is passed over.
    if (runtime && (beats.empty() || runtime->heartbeat != beats.back())) {
      beats.push_back(runtime->heartbeat);
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_GE(beats.size(), 3u) << "the heartbeat stood still";
  for (std::size_t i = 1; i < beats.size(); ++i) {
    // A loaded machine may wake the timer a little late.
    EXPECT_LE(beats[i] - beats[i - 1], 35'000) << "beat " << i;
  }
}

TEST_F(DaemonEngineWorldTest, ARestartDropsTheLeaseKeysAndChecksTheConnectionFirst) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  const auto before = lease_nonces();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  // A SIGTERM has to end in a clean exit with status 0 before the state file is removed, or the
  // old daemon could write it again.
  ASSERT_EQ(daemon_->wait_for_exit(testing::kBound), 0) << daemon_->error_log();
  // What the next daemon writes comes from its own first pass.
  fs::remove(group_folder() / "state" / "runtime.json");
  // daemon_ still holds the exited daemon here, which lets start_daemon count its "listening on"
  // lines and wait for one more.
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const auto runtime = runtime_when(connected);
  EXPECT_EQ(runtime.ip, kExit.address) << "the first pass checks the connection";
  const auto after = lease_nonces();
  EXPECT_EQ(after.size(), 1u);
  // One key before and one after, with no nonce in common: {A} has become {B}, so the old key was
  // replaced and not kept beside the new one.
  for (const auto& nonce : after) EXPECT_FALSE(before.contains(nonce)) << nonce;
}

TEST_F(DaemonEngineWorldTest, AnAppsSyncWaitsForTheEngineAndMirrorsItsAnswer) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  constexpr uid_t kMember = 47311;
  // The member belongs to the group the daemon is started with as its allowed group.
  auto member = world::make_user(world_->world(), kMember, testing::kProductGroup);
  ASSERT_TRUE(member) << member.error();
  // The app turns the protection off in its own folder and syncs.
  const auto app_folder = member->home / "app";
  fs::create_directories(app_folder / "state");
  auto settings = proxy_state().settings();
  // The raised revision identifies this change: if the proxy was at 4, the app writes 5, and
  // appliedRev must come back as 5.
  ++settings.rev;
  settings.desired = false;
  const browser_core::SharedStore app(app_folder / "state");
  ASSERT_TRUE(app.replaceSettings(settings));
  // The test created these files under its own user, while the sync runs as the member and has to
  // read and write them.
  ASSERT_EQ(::system(fmt::format("chown -R {}:{} {}", kMember, testing::kProductGroup,
                                 app_folder.native())
                         .c_str()),
            0);

  const auto synced = ctl({"--group-folder", app_folder.native(), "sync"}, &*member);
  ASSERT_EQ(synced.status, 0) << synced.text;
  const auto runtime = app.runtime();
  ASSERT_TRUE(runtime) << "the answer comes once the engine applied the settings";
  EXPECT_EQ(runtime->appliedRev, settings.rev);
  EXPECT_EQ(runtime->status, ConnectionStatus::disconnected);
  EXPECT_EQ(app.account(), proxy_state().account());
  EXPECT_EQ(app.servers(), proxy_state().servers());
  EXPECT_TRUE(service().leases().empty()) << "turned off, the lease is closed";
}

TEST_F(DaemonEngineDueLeaseWorldTest,
       ACredentialDueWithinSecondsIsRenewedAtTheExitFiveSecondsLater) {
  auto* exit = service().exit(std::string(kExit.id));
  ASSERT_NE(exit, nullptr);
  // Counts the calls recorded at the exit so far whose path ends in "/renew"; it works on a local
  // copy taken at each call.
  const auto renewals = [exit] {
    const auto calls = exit->calls();
    return std::ranges::count_if(calls, [](const qv::local_service::ExitCall& call) {
      return call.path.ends_with("/renew");
    });
  };
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Taken before connecting, so the measured time can only be longer than the real delay. If the
  // credential is answered after 1.5 s and renewed 5 s later, this clock shows 6.5 s; one started
  // after a connect of 2 s would show 4.5 s and fail wrongly.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(connect_protection());
  const auto deadline = std::chrono::steady_clock::now() + testing::kBound;
  while (renewals() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no renewal at the exit";
    std::this_thread::sleep_for(50ms);
  }
  // The connect that answered the credential armed the renewal no sooner than 5 s ahead.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s);
  const auto runtime = runtime_when(connected);
  EXPECT_EQ(runtime.ip, kExit.address);
  EXPECT_EQ(service().leases().size(), 1u) << "the lease is renewed, not opened again";
}

}  // namespace
}  // namespace qv::browser_daemon
