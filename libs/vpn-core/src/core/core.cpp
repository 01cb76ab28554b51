/*
 * Holds the process's single Core behind one mutex and hands out copies of what callers need to
 * reach it. start_core builds the core while holding the lock, so concurrent starts run one after
 * another and a later one finds the stored core. A failed start leaves the slot empty and can be
 * tried again. core() copies the handles under the same lock, and send() queues its job after the
 * lock is released.
 */
#include "qv/vpn_core/core.hpp"

#include <mutex>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/vpn_core/host_text.hpp"
#include "qv/vpn_core/reason_log.hpp"

namespace qv::vpn_core {
namespace {

constexpr std::string_view kCoreLog = "core";

struct Slot {
  std::mutex mutex;  // "core lock"
  std::optional<Core> core;
};

// Never destroyed: the core's threads run until the process exits.
Slot& slot() {
  static Slot* const instance = new Slot();
  return *instance;
}

}  // namespace

AppCore Handle::app() const {
  return AppCore{.executor = executor,
                 .events = events,
                 .submit = [jobs = jobs](ipc::Request request, Reply answer) {
                   return send_request(jobs, std::move(request), std::move(answer));
                 }};
}

bool start_core(const char* app_group_path, const qv_callbacks* callbacks, void* context,
                const ConnectorFactory& connector) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // A repeated start succeeds without looking at its arguments, even null callbacks.
  if (s.core) return true;
  if (!callbacks) return false;
  // The callback table is copied, so the caller's struct need not outlive this call. Logging is
  // installed before the remaining checks so that their failures can be reported.
  const host::Callbacks copied{*callbacks, context};
  install_host_log(copied);  // nothing without a log callback or after an earlier start
  auto folder = host::string(app_group_path);
  if (!folder) {
    base::log::error(kCoreLog, "the VPN core could not start: no App Group folder");
    return false;
  }
  if (!copied.complete()) {
    base::log::error(kCoreLog, "the VPN core could not start: a required callback is missing");
    return false;
  }
  auto built = start(*folder, copied, connector);
  if (!built) {
    base::log::error(kCoreLog, "the VPN core could not start: {}", built.error());
    return false;
  }
  s.core.emplace(std::move(*built));
  base::log::info(kCoreLog, "the VPN core started");
  return true;
}

std::optional<Handle> core() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.core) return std::nullopt;
  const Core& c = *s.core;
  return Handle{c.runtime->executor(), c.runtime, c.jobs, c.host, c.events};
}

void send(Job job) {
  auto handle = core();
  if (!handle) {
    base::log::warn(kCoreLog, "the VPN core is not running");
    return;
  }
  offer(handle->jobs, std::move(job));
}

}  // namespace qv::vpn_core
