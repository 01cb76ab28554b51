// The owner's serve loop and its handling of jobs.

#include <optional>
#include <utility>
#include <variant>

#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

namespace {

constexpr std::string_view kServeLog = "owner";

}  // namespace

asio::awaitable<void> Owner::handle_job(Job job) {
  auto& life = services_.life_cycle;
  if (auto* request = std::get_if<Job::Request>(&job.value)) {
    co_await handle(std::move(request->request), std::move(request->reply));
  } else if (auto* change = std::get_if<Job::Network>(&job.value)) {
    co_await life.network_changed(*this, *change);
  } else if (std::holds_alternative<Job::SystemStart>(job.value)) {
    co_await life.system_start(*this);
  } else if (auto* adopt = std::get_if<Job::Adopt>(&job.value)) {
    co_await life.adopt(*this, std::move(adopt->settings));
  } else if (auto* stop = std::get_if<Job::Stop>(&job.value)) {
    co_await system_stop(stop->by_user);
    stop->done.send();  // a waiter that gave up is ignored
  } else if (std::holds_alternative<Job::Sleep>(job.value)) {
    base::log::info(kServeLog, "the device sleeps");
  } else if (std::holds_alternative<Job::Wake>(job.value)) {
    co_await woke();
  }
}

asio::awaitable<void> Owner::serve(std::unique_ptr<Owner> owner, JobReceiver jobs) {
  auto& life = owner->services_.life_cycle;
  base::Clock& clock = owner->services_.clock;
  co_await life.resume(*owner);
  life.warm_up_dns(*owner, false);

  // The tick is due at once; a late tick is taken once and the next falls a full period
  // after it. It is watched only while a connection is live, so a connection that becomes
  // live after a pause of the tick takes one at the next wait.
  base::Clock::Instant next_tick = clock.now();
  for (;;) {
    std::optional<base::Clock::Instant> retry_due;
    if (owner->retry) retry_due = owner->retry->due;
    std::optional<base::Clock::Instant> tick_due;
    if (owner->active) tick_due = next_tick;
    std::optional<base::Clock::Instant> offline_due;
    if (owner->offline_since) offline_due = *owner->offline_since + kNetworkLossGrace;
    base::OneShotReceiver<AttemptResult>* attempt =
        owner->attempt ? &owner->attempt->result : nullptr;

    auto ready = co_await base::select(base::when::received(jobs), base::when::settled(attempt),
                                       base::when::reached(clock, retry_due),
                                       base::when::reached(clock, tick_due),
                                       base::when::reached(clock, offline_due));
    if (!ready) co_return;  // the task was cancelled

    switch (ready->index()) {
      case 0: {
        auto job = std::move(std::get<0>(*ready));
        if (!job) co_return;  // every sender is gone
        co_await owner->handle_job(std::move(*job));
        break;
      }
      case 1: {
        auto end = std::move(std::get<1>(*ready));
        if (!end) {
          owner->attempt.reset();
          base::log::error(kServeLog, "connection attempts do not panic");
          co_return;
        }
        co_await life.attempt_ended(*owner, std::move(*end));
        break;
      }
      case 2:
        co_await life.retry_now(*owner);
        break;
      case 3:
        next_tick = clock.now() + kTickPeriod;
        co_await life.check_health(*owner);
        break;
      case 4:
        co_await life.network_gone(*owner);
        break;
      default:
        break;
    }
  }
}

}  // namespace qv::vpn_core
