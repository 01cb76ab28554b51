// The seven functions that the packet-tunnel host calls. None lets an exception out: a fault
// inside is logged and the call returns as if the core were not running.

#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/vpn_core/core.hpp"
#include "qv/vpn_core/core_wait.hpp"
#include "qv/vpn_core/host_text.hpp"
#include "qv/vpn_core/qv_core.h"
#include "qv/vpn_core/start_connector.hpp"

namespace qv::vpn_core {
namespace {

constexpr std::string_view kExportsLog = "core";

// Keeps exceptions from crossing the C boundary. The call returns nothing, so an export with a
// result sets it through a captured variable whose initial value stands for failure.
template <class Call>
void guarded(std::string_view name, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    base::log::error(kExportsLog, "{} failed: {}", name, e.what());
  } catch (...) {
    base::log::error(kExportsLog, "{} failed", name);
  }
}

// Turns the start options into jobs. Text that is missing or does not parse leaves the options
// empty, so the tunnel still starts as a system start. Bad settings are logged and do not hold
// back the connect.
void start_tunnel(const char* options_json) {
  Options options;
  if (auto text = host::string(options_json)) {
    auto parsed = parse_options(*text);
    if (parsed) {
      options = std::move(*parsed);
    } else {
      base::log::error(kExportsLog, "the tunnel's options: {}", parsed.error());
    }
  }
  if (options.settings) {
    auto settings = options.settings->settings();
    if (settings) {
      // Queued ahead of the start below, so the settings are offered to the owner before the job
      // that would use them.
      send(Job{Job::Adopt{std::move(*settings)}});
    } else {
      base::log::error(kExportsLog, "the app's settings: {}", settings.error());
    }
  }
  if (!options.connect) {
    send(Job{Job::SystemStart{}});
    return;
  }
  auto handle = core();
  if (!handle) {
    base::log::warn(kExportsLog, "the VPN core is not running");
    return;
  }
  asio::thread_pool& blocking = handle->runtime->blocking();  // before the handle moves
  // user_connect may ask the host for a token, so it runs on the blocking pool and this export
  // returns without waiting for it.
  asio::post(blocking,
             [option = std::move(*options.connect), handle = std::move(*handle)]() mutable {
               user_connect(std::move(option), handle);
             });
}

// Blocks the calling thread until the owner answers or drops the stop job, or until kStopBound has
// passed. The stopping flag is set before the job is offered and cleared after the wait, whichever
// way that ends. If the queue refuses the job there is no wait.
void stop_tunnel(std::int32_t reason) {
  auto handle = core();
  if (!handle) return;
  handle->host->set_stopping(true);
  handle->host->forget_tunnel();
  auto [done, finished] = base::make_one_shot<void>();
  Job job{Job::Stop{std::move(done), reason == 0}};
  if (offer(handle->jobs, std::move(job))) {
    wait_outside(std::move(finished), handle->executor, kStopBound);  // the outcome is not examined
  }
  handle->host->set_stopping(false);
}

void network_changed(const char* path_json) {
  auto text = host::string(path_json);
  if (!text) return;
  auto path = parse_path(*text);
  if (!path) {
    base::log::error(kExportsLog, "the network path: {}", path.error());
    return;
  }
  // The split domains may resolve differently on the new network.
  if (auto handle = core(); handle && handle->host->split_has_domains()) {
    handle->host->wake_split();
  }
  send(Job{Job::Network{0, network_kind(*path)}});
}

}  // namespace
}  // namespace qv::vpn_core

using namespace qv::vpn_core;

extern "C" {

bool qv_core_start(const char* app_group_path, const qv_callbacks* callbacks, void* context) {
  bool started = false;
  guarded("qv_core_start",
          [&] { started = start_core(app_group_path, callbacks, context, make_connector); });
  return started;
}

void qv_core_start_tunnel(const char* options_json) {
  guarded("qv_core_start_tunnel", [&] { start_tunnel(options_json); });
}

void qv_core_stop_tunnel(int32_t reason) {
  guarded("qv_core_stop_tunnel", [&] { stop_tunnel(reason); });
}

void qv_core_app_message(const uint8_t* message, size_t length, void* reply_context,
                         void (*reply)(void* reply_context, const char* answer)) {
  guarded("qv_core_app_message", [&] {
    const HostReply host_reply(reply_context, reply);
    // A message without a reply callback is dropped, since nobody could receive its answer.
    if (!host_reply.present()) return;
    auto handle = core();
    if (!handle) {
      // Passes a null core, so the message is still handled while the core is not running.
      app_message(message, length, host_reply, nullptr);
      return;
    }
    // The pointer passed on refers to this local and is valid only for the duration of the call.
    const AppCore app = handle->app();
    app_message(message, length, host_reply, &app);
  });
}

void qv_core_network_changed(const char* path_json) {
  guarded("qv_core_network_changed", [&] { network_changed(path_json); });
}

void qv_core_sleep(void) {
  guarded("qv_core_sleep", [] { send(Job{Job::Sleep{}}); });
}

void qv_core_wake(void) {
  guarded("qv_core_wake", [] { send(Job{Job::Wake{}}); });
}

}  // extern "C"
