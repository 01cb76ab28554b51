/*
 * Builds the controller for each start: the identity is opened first, then the engine's clients
 * and the setup are filled from the shared options, and the result is wrapped as a
 * HostedController.
 */
#include "engine_controller.hpp"

#include "qv/base/log.hpp"

namespace qv::browser_daemon {
namespace {

constexpr std::string_view kLog = "qv_browser_daemon::controller";

}  // namespace

ControllerMaker engine_controller_maker(EngineControllerOptions options) {
  // The closure owns the options and copies from them on each call, so one maker serves repeated
  // starts.
  return [options = std::move(options)]() -> std::shared_ptr<HostedController> {
    auto identity = browser_core::BrowserIdentity::inOwnContainer(options.identity_folder);
    if (!identity) {
      base::log::error(kLog, "the identity folder {} cannot be used",
                       options.identity_folder.native());
      // A null controller lets the start go on without one; the folder is tried again at the next
      // start.
      return nullptr;
    }
    browser_provider::EngineClientOptions clients;
    clients.executor = options.executor;
    clients.pool = options.transfers;
    clients.identity = identity;
    clients.wall = options.wall;
    browser_provider::ControllerSetup setup{
        .executor = options.executor,
        .store = options.store,
        .identity = identity,
        .version = options.version,
        .clients = browser_provider::make_engine_clients(clients),
        .clock = options.clock,
        .wall = options.wall,
        .notify_folder = options.group.notify(),
    };
    return std::make_shared<EngineController>(
        browser_provider::ProxyController::create(std::move(setup)));
  };
}

}  // namespace qv::browser_daemon
