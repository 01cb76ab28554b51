#pragma once

// The proxy's real controller as the daemon's provider runs it: `ProxyController` over the
// engine and its real clients, made afresh at every start from the group's store, the identity
// in the daemon's own folder, the boot and wall clocks and the group's notify folder.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "hosted_controller.hpp"
#include "qv/base/clock.hpp"
#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_provider/proxy_controller.hpp"

namespace qv::browser_daemon {

class EngineController final : public HostedController {
 public:
  explicit EngineController(std::shared_ptr<browser_provider::ProxyController> controller)
      : controller_(std::move(controller)) {}

  void start() override { controller_->start(); }
  void stop() override { controller_->stop(); }
  void renew() override { controller_->feed(browser_provider::Trigger::renew); }
  void pathChanged(const netext::Path& path) override { controller_->pathChanged(path); }
  std::optional<std::string> diagnostics() const override { return controller_->diagnostics(); }
  void sync(browser_core::ProviderSyncRequest request, std::chrono::milliseconds timeout,
            std::function<void(browser_core::ProviderSnapshot)> done) override {
    controller_->sync(std::move(request), timeout, std::move(done));
  }
  bool handle(std::shared_ptr<netext::AppProxyFlow> flow) override {
    return controller_->handle(std::move(flow), std::nullopt, 0);
  }
  void watchPolicy(PolicyListener listener) override {
    controller_->setPolicyListener(std::move(listener));
  }

 private:
  std::shared_ptr<browser_provider::ProxyController> controller_;
};

// What every controller of the daemon shares; all of it outlives the controllers.
struct EngineControllerOptions {
  // The controllers' strands, timers and exit sessions.
  asio::any_io_executor executor;
  // libcurl's blocking transfers.
  asio::thread_pool* transfers = nullptr;
  browser_core::SharedStore store;
  browser_core::GroupFolder group;
  std::filesystem::path identity_folder;
  std::string version;
  base::Clock* clock = nullptr;
  const base::WallClock* wall = nullptr;
};

// Makes the controller of one start; none when the identity folder cannot be used.
ControllerMaker engine_controller_maker(EngineControllerOptions options);

}  // namespace qv::browser_daemon
