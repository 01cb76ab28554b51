#pragma once

// The daemon with its real engine in a service world: the daemon in the machine, the local
// service and its exits on the internet side, the settings edited by the browser extension's
// command router as the extension's commands edit them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "daemon_world.hpp"
#include "qv/browser_core/command_router.hpp"
#include "qv/json/value.hpp"
#include "qv/world/service_world.hpp"

namespace qv::browser_daemon::testing {

// The exit the engine chooses: the first of the catalogue, with a lease.
constexpr auto kExit = world::ServiceWorld::kExits[0];

template <class Base = ::testing::Test>
class EngineWorld : public DaemonWorld<Base> {
 protected:
  using RuntimeState = browser_core::RuntimeState;

  // Starts the daemon in `world`'s machine with its folders in `dir`, enables the proxy and
  // makes the router.
  void start_in(world::ServiceWorld& world, std::filesystem::path dir) {
    service_world_ = &world;
    this->machine_ = &world.machine();
    this->dir_ = std::move(dir);
    std::filesystem::create_directories(this->dir_);
    ASSERT_NO_FATAL_FAILURE(this->start_daemon());
    ASSERT_NO_FATAL_FAILURE(this->enable_proxy());
    router_.emplace(browser_core::ExtensionCommandRouter::Setup{
        .store = this->proxy_state(),
        .notify_folder = this->group_folder() / "notify",
        .version = "2.0.4",
        .applyTimeout = std::chrono::seconds(12),
        .providerSync = std::nullopt,
        .openApp = [](browser_core::AppRoute) {},
    });
  }

  void TearDown() override {
    router_.reset();
    DaemonWorld<Base>::TearDown();
  }

  qv::local_service::LocalService& service() const { return service_world_->service(); }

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
      const auto runtime = this->proxy_state().runtime();
      if (runtime && done(*runtime)) return *runtime;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "runtime.json: "
                      << (runtime ? browser_core::encode(*runtime) : std::string("none"));
        return runtime.value_or(RuntimeState{});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static bool is(const RuntimeState& runtime, browser_core::ConnectionStatus status) {
    return runtime.status == status;
  }
  static bool connected(const RuntimeState& runtime) {
    return is(runtime, browser_core::ConnectionStatus::connected);
  }

  // Signs in by a device code approved at the service, then connects through the exit.
  void sign_in_and_connect() {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(connect_protection());
  }

  // Signs in by a device code approved at the service.
  void sign_in() {
    using browser_core::AppRoute;
    runtime_when([](const RuntimeState& r) { return r.appRequired == AppRoute::signin; });
    const auto paired = command(R"({"v":1,"type":"PAIR_START"})");
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    const std::string code = paired["value"]["userCode"];
    const auto shown = this->proxy_state().runtime();
    ASSERT_TRUE(shown && shown->pairing);
    EXPECT_EQ(shown->pairing->userCode, code);
    EXPECT_EQ(shown->pairing->verificationURL,
              paired["value"]["verificationUriComplete"].template get<std::string>());

    ASSERT_TRUE(service().decide_device_code(code, qv::local_service::DeviceCodeState::approved));
    runtime_when([&](const RuntimeState& r) {
      return !r.pairing && !r.appRequired && this->proxy_state().account();
    });
  }

  // The extension's connect: connected through the exit.
  void connect_protection() {
    const auto connect = command(R"({"v":1,"type":"CONNECT"})");
    ASSERT_EQ(connect["ok"], true) << connect.dump();
    const auto runtime = runtime_when(connected);
    EXPECT_EQ(runtime.ip, kExit.address) << "the exit's egress address";
    EXPECT_EQ(runtime.appliedRev, this->proxy_state().settings().rev);
    EXPECT_EQ(service().leases().size(), 1u);
  }

  world::ServiceWorld* service_world_ = nullptr;
  std::optional<browser_core::ExtensionCommandRouter> router_;
};

}  // namespace qv::browser_daemon::testing
