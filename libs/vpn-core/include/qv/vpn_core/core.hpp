#pragma once

// The running core in its process-wide slot, and what the exports take out of it.
//
// The slot (a mutex, "core lock", over an optional core) is filled by the first successful
// start and never emptied while the process lives: the core, its run time and its tasks live
// until the process exits. Every export may be called from any thread.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "qv/vpn_core/app_messages.hpp"
#include "qv/vpn_core/core_runtime.hpp"
#include "qv/vpn_core/event_buffer.hpp"
#include "qv/vpn_core/host.hpp"
#include "qv/vpn_core/job.hpp"
#include "qv/vpn_core/options.hpp"
#include "qv/vpn_core/start.hpp"

namespace qv::vpn_core {

// What one export call takes out of the slot: clones made under "core lock", which is released
// before the handle is used.
struct Handle {
  asio::any_io_executor executor;
  std::shared_ptr<Runtime> runtime;  // its blocking pool
  JobSender jobs;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<EventBuffer> events;

  // What answering the app needs: app requests wait for room in the owner's queue.
  AppCore app() const;
};

// Starts the core once per process under "core lock" (held for the whole call). True when a
// core runs afterwards: at once when one already does, whatever the arguments. A failure is
// logged and leaves the slot empty, so a later call tries again. `connector` makes the
// connection life cycle the owner drives.
bool start_core(const char* app_group_path, const qv_callbacks* callbacks, void* context,
                const ConnectorFactory& connector);

// The handle of the running core; none while the slot is empty.
std::optional<Handle> core();

// Offers a job to the owner's queue without waiting. With no core logs the warning "the VPN
// core is not running"; a full or closed queue is logged by `offer`. The job is lost then.
void send(Job job);

// The user's connect from the start options. Blocking (it may read the keychain): runs on the
// run time's blocking pool. The owner's answer is awaited by nobody.
void user_connect(ConnectOption option, const Handle& handle);

}  // namespace qv::vpn_core
