// The browser-proxy daemon with its real engine in a service world: the daemon in the machine,
// the local service and its exits on the internet side, the settings edited by the browser
// extension's command router as the extension's commands edit them.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "daemon_world.hpp"
#include "qv/browser_core/command_router.hpp"
#include "qv/json/value.hpp"
#include "qv/world/service_world.hpp"

namespace qv::browser_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_core::AppRoute;
using browser_core::ConnectionStatus;
using browser_core::RuntimeState;
using testing::kBound;
using world::ServiceWorld;

constexpr auto kExit = ServiceWorld::kExits[0];

class DaemonEngineWorldTest : public testing::DaemonWorld {
 protected:
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = ServiceWorld::create();
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    machine_ = &world_->machine();
    dir_ = world_->world().directory();
    start_daemon();
    enable_proxy();
    router_.emplace(browser_core::ExtensionCommandRouter::Setup{
        .store = proxy_state(),
        .notify_folder = group_folder() / "notify",
        .version = "2.0.4",
        .applyTimeout = 12s,
        .providerSync = std::nullopt,
        .openApp = [](AppRoute) {},
    });
  }

  void TearDown() override {
    DaemonWorld::TearDown();
    router_.reset();
    world_.reset();
  }

  qv::testing::LocalService& service() const { return world_->service(); }

  // One command of the extension, answered as the router answers it.
  json::Json command(const std::string& message) const {
    auto parsed = json::parse(message);
    EXPECT_TRUE(parsed) << message;
    return router_->handle(parsed ? *parsed : json::Value::null());
  }

  // The runtime record once `done` holds for it (a test failure, and the last record, when it
  // does not within `bound`).
  RuntimeState runtime_when(const std::function<bool(const RuntimeState&)>& done,
                            std::chrono::seconds bound = kBound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto runtime = proxy_state().runtime();
      if (runtime && done(*runtime)) return *runtime;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "runtime.json: "
                      << (runtime ? browser_core::encode(*runtime) : std::string("none"));
        return runtime.value_or(RuntimeState{});
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  static bool connected(const RuntimeState& runtime) {
    return runtime.status == ConnectionStatus::connected;
  }

  // Signs in by a device code approved at the service, then connects through the exit.
  void sign_in_and_connect() {
    runtime_when([](const RuntimeState& r) { return r.appRequired == AppRoute::signin; });
    const auto paired = command(R"({"v":1,"type":"PAIR_START"})");
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    const std::string code = paired["value"]["userCode"];
    const auto shown = proxy_state().runtime();
    ASSERT_TRUE(shown && shown->pairing);
    EXPECT_EQ(shown->pairing->userCode, code);
    EXPECT_EQ(shown->pairing->verificationURL,
              paired["value"]["verificationUriComplete"].get<std::string>());

    ASSERT_TRUE(service().decide_device_code(code, qv::testing::DeviceCodeState::approved));
    runtime_when([&](const RuntimeState& r) {
      return !r.pairing && !r.appRequired && proxy_state().account();
    });
    const auto connect = command(R"({"v":1,"type":"CONNECT"})");
    ASSERT_EQ(connect["ok"], true) << connect.dump();
    const auto runtime = runtime_when(connected);
    EXPECT_EQ(runtime.ip, kExit.address) << "the exit's egress address";
    EXPECT_EQ(runtime.appliedRev, proxy_state().settings().rev);
    EXPECT_EQ(service().leases().size(), 1u);
  }

  std::unique_ptr<ServiceWorld> world_;
  std::optional<browser_core::ExtensionCommandRouter> router_;
};

TEST_F(DaemonEngineWorldTest, SignsInByCodeConnectsThroughTheExitAndSignsOut) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  const fs::path identity = identity_folder() / "identity.json";
  EXPECT_TRUE(fs::exists(identity));
  service().clear_requests();

  const auto logout = command(R"({"v":1,"type":"LOGOUT"})");
  ASSERT_EQ(logout["ok"], true) << logout.dump();
  const auto runtime = runtime_when([](const RuntimeState& r) {
    return r.appRequired == AppRoute::signin && r.status == ConnectionStatus::disconnected;
  });
  EXPECT_FALSE(runtime.error) << *runtime.error;
  EXPECT_TRUE(service().leases().empty()) << "the lease is closed at the exit";
  const auto requests = service().requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const qv::testing::RecordedRequest& r) {
    return r.method == "POST" && r.path == "/api/ios/auth/signout";
  })) << "signed out at the service";
  EXPECT_FALSE(fs::exists(identity));
  EXPECT_FALSE(proxy_state().account());
  std::ifstream servers(group_folder() / "state" / "servers.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(servers), {}), "[]");
}

TEST_F(DaemonEngineWorldTest, ATokenRevokedAtTheServiceSignsOutLocally) {
  sign_in_and_connect();
  if (HasFatalFailure()) return;
  service().revoke_browser_tokens();
  // The extension's refresh asks the service for the session again.
  const auto refresh = command(R"({"v":1,"type":"SERVERS"})");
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
  EXPECT_EQ(check["ok"], true) << check.dump();
  const auto blocked =
      runtime_when([](const RuntimeState& r) { return r.status == ConnectionStatus::blocked; });
  EXPECT_TRUE(blocked.error);
  EXPECT_FALSE(blocked.ip);

  // The new attempt comes 30 s after the failure.
  exit->set_down(false);
  const auto again = runtime_when(connected, 90s);
  EXPECT_EQ(again.ip, kExit.address);
}

}  // namespace
}  // namespace qv::browser_daemon
