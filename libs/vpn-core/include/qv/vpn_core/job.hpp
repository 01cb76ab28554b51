#pragma once

// The units of work of the connection owner and the bounded queue that carries them.
//
// App requests wait for room in the queue (`send_request`); every other job is offered
// without waiting (`offer`) and is logged and lost when the queue is full or closed. A
// lost job drops its reply or done sender, which ends whatever waits on it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "qv/base/one_shot.hpp"
#include "qv/base/queue.hpp"
#include "qv/ipc/request.hpp"
#include "qv/ipc/response.hpp"
#include "qv/ipc/settings.hpp"

namespace qv::vpn_core {

namespace network {

// What the platform says of the current network.
enum class Kind { None, SecuredWifi, OpenWifi, Other };

// "None", "SecuredWifi", "OpenWifi" or "Other", as log lines write it.
std::string_view name(Kind kind);

}  // namespace network

// Where the answer to one request goes; an answer whose receiver is gone is dropped.
using Reply = base::OneShotSender<ipc::Response>;

struct Job {
  // An app request and where its answer goes.
  struct Request {
    ipc::Request request;
    Reply reply;
  };
  // The network changed; `interface` is always 0 on this platform.
  struct Network {
    std::uint32_t interface = 0;
    network::Kind kind = network::Kind::None;
  };
  // The system started the tunnel without a user's connect.
  struct SystemStart {};
  // Settings handed in with the start of the tunnel.
  struct Adopt {
    ipc::Settings settings;
  };
  // The tunnel stops; `done` is signalled when the owner has stopped it. The system waits at
  // most kStopBound for that.
  struct Stop {
    base::OneShotSender<void> done;
    bool by_user = false;
  };
  struct Sleep {};
  struct Wake {};

  using Variant = std::variant<Request, Network, SystemStart, Adopt, Stop, Sleep, Wake>;
  Variant value;
};

// How long the system's stop of the tunnel waits for the owner's answer; the process may end
// right after.
inline constexpr std::chrono::seconds kStopBound{5};
// How long, counted from its start, the system's stop waits for the peers' releases: inside
// kStopBound, with room for the answer to get back.
inline constexpr std::chrono::seconds kStopReleaseBound{4};
static_assert(kStopReleaseBound < kStopBound);

inline constexpr std::size_t kJobQueueCapacity = 32;

using JobSender = base::QueueSender<Job>;
using JobReceiver = base::QueueReceiver<Job>;

// A queue of `kJobQueueCapacity` jobs.
std::pair<JobSender, JobReceiver> make_job_queue();

// Offers a job without waiting. When the queue is full or closed, logs the error
// "the VPN core is busy: {}" with the queue's reason and drops the job; gives false then.
bool offer(const JobSender& sender, Job job);

// Queues an app request, waiting for room; never drops it while the owner runs. False when
// the queue is closed (the reply is then dropped).
asio::awaitable<bool> send_request(JobSender sender, ipc::Request request, Reply reply);

}  // namespace qv::vpn_core
