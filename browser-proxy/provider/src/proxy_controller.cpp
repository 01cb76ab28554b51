/*
 * Turns triggers into engine passes and publishes each result for the browser's flows to use.
 * Timers, settings signals, network changes and relay failures feed one queue; a single loop on
 * the strand takes triggers from it and applies them one after another. Each pass replaces the
 * policy, credential and relay in the snapshot under snapshotLock_, and a changed exit also
 * cancels the running tunnels. flagsLock_ guards the small state that other threads touch, while
 * timers and the stopped_ flag belong to the strand. The controller must be owned by a shared_ptr,
 * because its callbacks hold weak references to it.
 */
#include "qv/browser_provider/proxy_controller.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <future>
#include <map>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"

namespace qv::browser_provider {

using browser_core::Millis;
using browser_core::ProviderSnapshot;
using browser_core::ProviderSyncRequest;

namespace {

// A session counts as idle once its last activity lies more than this far back.
constexpr auto kIdleAfter = std::chrono::seconds(3);
constexpr auto kSyncPoll = std::chrono::milliseconds(100);
constexpr auto kHealthPoll = std::chrono::milliseconds(250);
// No scheduled trigger waits longer, whatever delay the service's interval asks for.
constexpr double kLongestDelaySeconds = 24 * 60 * 60;

browser_proxy_core::TunnelScheduler::Config scheduler_config() {
  browser_proxy_core::TunnelScheduler::Config config;
  config.ceiling = 48;
  config.maxQueue = 256;
  config.maxWait = std::chrono::seconds(15);
  config.idleEviction = base::Clock::Duration::zero();
  return config;
}

// In force from construction until the first pass puts the engine's policy in its place.
browser_proxy_core::ProxyPolicy initial_policy() {
  browser_proxy_core::ProxyPolicy policy;
  policy.killSwitch = true;
  policy.controlHosts = browser_proxy_core::ProxyPolicy::defaultControlHosts();
  return policy;
}

}  // namespace

// Touched only on the controller's strand.
struct ProxyController::Timers {
  base::Alarm health;
  base::Alarm heartbeat;
  base::Alarm sweep;
  base::Alarm renew;
  // One alarm for each pending schedule call, keyed by nextScheduled. An entry removes itself when
  // it fires.
  std::map<std::uint64_t, base::Alarm> scheduled;
  std::uint64_t nextScheduled = 0;
};

// The engine is made after the controller because its callback needs a weak pointer to it. A
// strong one would form a cycle, controller to engine to callback and back, and neither would be
// freed.
std::shared_ptr<ProxyController> ProxyController::create(ControllerSetup setup) {
  auto controller = std::make_shared<ProxyController>(std::move(setup));
  std::weak_ptr<ProxyController> weak = controller;
  EngineSetup engine{controller->setup_.store,
                     controller->setup_.identity,
                     controller->setup_.version,
                     [weak](Trigger trigger, double seconds) {
                       if (auto self = weak.lock()) self->schedule(trigger, seconds);
                     },
                     controller->setup_.clients,
                     controller->setup_.wall,
                     controller->setup_.random,
                     controller->setup_.notify_folder,
                     controller->setup_.machine_id_file};
  controller->engine_ = std::make_unique<Engine>(std::move(engine));
  return controller;
}

// The later initialisers read setup_, as the parameter has been moved from by then; setup_ must
// therefore be declared ahead of strand_ and scheduler_.
ProxyController::ProxyController(ControllerSetup setup)
    : setup_(std::move(setup)),
      strand_(asio::make_strand(setup_.executor)),
      scheduler_(browser_proxy_core::TunnelScheduler::create(setup_.executor, *setup_.clock,
                                                             scheduler_config())),
      timers_(std::make_unique<Timers>()) {
  snapshot_.policy = initial_policy();
  auto [sender, receiver] = base::make_unbounded_queue<Trigger>();
  triggers_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
}

ProxyController::~ProxyController() = default;

void ProxyController::start() {
  std::optional<base::QueueReceiver<Trigger>> receiver;
  {
    std::lock_guard lock(flagsLock_);
    // The receiver is handed out once, so a second start does nothing, and neither does a start
    // after a stop.
    if (stopping_ || !receiver_) return;
    receiver = std::move(receiver_);
    // A moved-from optional still holds a value; without the reset a second start would get past
    // the check above.
    receiver_.reset();
  }
  asio::co_spawn(strand_, loop(weak_from_this(), std::move(*receiver)), asio::detached);
  // The observer and the alarms are set up on the strand, where stopHere takes them down. If the
  // stop ran first, stopped_ keeps them from being created.
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    if (self->setup_.notify_folder) {
      self->observer_ = std::make_unique<browser_core::SignalObserver>(
          browser_core::Signal::settings, *self->setup_.notify_folder, self->strand_, [weak] {
            if (auto self = weak.lock()) self->feed(Trigger::settings);
          });
    }
    self->startTimers();
  });
  // The first pass does not wait for a signal or a timer.
  feed(Trigger::settings);
}

// Blocks until the stop has run on the strand. On the strand itself that wait would never end, as
// the posted work needs the same strand, so the stop runs directly there. For a call from
// elsewhere, another thread has to be running the executor.
void ProxyController::stop() {
  if (strand_.running_in_this_thread()) {
    stopHere();
    return;
  }
  std::promise<void> stopped;
  auto done = stopped.get_future();
  // Capturing the local promise by reference holds because wait below keeps this frame alive until
  // the callback has run.
  requestStop([&stopped] { stopped.set_value(); });
  done.wait();
}

// Returns at once. The posted task holds a strong reference, so the controller lives until the
// stop is complete; done then runs on the strand.
void ProxyController::requestStop(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    self->stopHere();
    if (done) done();
  });
}

void ProxyController::stopHere() {
  if (stopped_) return;
  // Set before anything is taken down, so handlers already queued on the strand see it and return.
  // stopping_ tells the same to callers off the strand, which read it under flagsLock_.
  stopped_ = true;
  if (observer_) observer_->cancel();
  *timers_ = Timers{};
  {
    std::lock_guard lock(flagsLock_);
    stopping_ = true;
    // The loop sees the stream end once nothing is left; what is left is dropped there.
    triggers_.reset();
  }
  sessions_.closeAll();
}

// May be called from any thread. After a stop the sender is gone and the trigger is dropped
// without notice.
void ProxyController::feed(Trigger trigger) {
  std::lock_guard lock(flagsLock_);
  if (triggers_) (void)triggers_->try_send(trigger);
}

asio::awaitable<void> ProxyController::loop(std::weak_ptr<ProxyController> weak,
                                            base::QueueReceiver<Trigger> triggers) {
  // Held for the whole life of the loop, so the controller is not destroyed while the loop waits
  // for a trigger; it takes a stop to end the loop and let go.
  auto self = weak.lock();
  if (!self) co_return;
  for (;;) {
    auto next = co_await triggers.receive();
    if (!next || self->stopped_) co_return;
    // The next trigger is not received until this pass has finished, so passes do not overlap
    // although each one suspends.
    auto applying = self->apply(*next);
    co_await std::move(applying);
  }
}

asio::awaitable<void> ProxyController::apply(Trigger trigger) {
  bool vpn = false;
  {
    // Copied out so that the lock is not held while the engine's pass is suspended.
    std::lock_guard lock(flagsLock_);
    vpn = vpnActive_;
  }
  auto applying = engine_->apply(trigger, vpn);
  const EngineResult result = co_await std::move(applying);
  // A stop may have run on the strand during the await; its result must not be published any more.
  if (stopped_) co_return;
  // The snapshot already holds the new relay when the old tunnels are ended, so a session that
  // starts or retries from here on picks up the new exit.
  if (adopt(result, trigger)) {
    co_await scheduler_->cancelAll();
    sessions_.closeAll();
  }
  announcePolicy();
  scheduleRenewal(result.renewAt);
  if (setup_.notify_folder)
    browser_core::post(browser_core::Signal::runtime, *setup_.notify_folder);
}

// Publishes a result and tells whether the exit changed: a credential appeared or vanished, or its
// node or mode differs. A new password for the same node and mode returns false, so sessions go
// on, though the relay may still be replaced below.
bool ProxyController::adopt(const EngineResult& result, Trigger trigger) {
  std::lock_guard lock(snapshotLock_);
  const auto& before = snapshot_.credential;
  const auto& after = result.credential;
  // before refers to the stored field itself, so the comparison has to be made ahead of the
  // assignment at the end.
  const bool changed =
      before.has_value() != after.has_value() ||
      (before && after && (before->node != after->node || before->mode != after->mode));
  if (changed) ++snapshot_.generation;
  snapshot_.policy = result.policy;
  if (!after) {
    snapshot_.relay.reset();
  } else {
    std::optional<std::string> current;
    if (snapshot_.relay) current = std::string(snapshot_.relay->password().view());
    // Decided from the password the present relay was built with, none if there is no relay, the
    // new password, and whether a verify trigger caused the pass.
    if (browser_proxy_core::RelayRecovery::rebuildRelay(current, after->password,
                                                        trigger == Trigger::verify)) {
      // Sessions that hold the previous relay keep it alive through their own shared_ptr until
      // they let go of it.
      snapshot_.relay = std::make_shared<ExitRelay>(setup_.executor, *after);
    }
  }
  snapshot_.credential = after;
  return changed;
}

// Puts an alarm in slot whose action runs on the strand. The strong reference taken before
// onStrand lasts for the call, which is why callers may capture a raw this. stopped_ is tested
// again because the alarm may have fired and been queued before the stop. The posted handler owns
// onStrand, so the action may replace or erase the very slot it was armed in.
void ProxyController::arm(base::Alarm& slot, base::Clock::Instant deadline,
                          std::function<void()> onStrand) {
  slot = clock().start_alarm(
      deadline, strand_,
      [weak = weak_from_this(), strand = strand_, onStrand = std::move(onStrand)]() mutable {
        asio::post(strand, [weak, onStrand = std::move(onStrand)] {
          auto self = weak.lock();
          if (self && !self->stopped_) onStrand();
        });
      });
}

// Arms the next round before it runs the tick, counting from the planned deadline and not from the
// present time, so delays do not add up: with a 10 s period, a tick due at 100 s that runs at
// 100.3 s is followed by one due at 110 s.
void ProxyController::repeat(base::Alarm Timers::*slot, base::Clock::Duration period,
                             base::Clock::Instant deadline, void (ProxyController::*tick)()) {
  arm(timers_.get()->*slot, deadline, [this, slot, period, deadline, tick] {
    repeat(slot, period, deadline + period, tick);
    (this->*tick)();
  });
}

void ProxyController::startTimers() {
  const auto now = clock().now();
  repeat(&Timers::health, kHealthEvery, now + kHealthEvery, &ProxyController::healthTick);
  repeat(&Timers::heartbeat, kHeartbeatEvery, now + kHeartbeatEvery, &ProxyController::heartbeat);
  repeat(&Timers::sweep, kSweepEvery, now + kSweepEvery, &ProxyController::markIdleTunnels);
}

// Only queues the check; the work is done by the loop, in turn with the other triggers.
void ProxyController::healthTick() {
  feed(Trigger::health);
}

// Writes from the timer and not through the queue, so the record stays fresh even while a pass is
// suspended. sync waits for this heartbeat value to advance.
void ProxyController::heartbeat() {
  // A failed write is made good by the next one.
  (void)setup_.store.writeRuntime(engine_->runtime());
}

void ProxyController::markIdleTunnels() {
  const auto now = clock().now();
  for (const auto& session : sessions_.all()) {
    const auto activity = session->activity();
    // A session without a recorded activity counts as active. With the 3 s limit, a last activity
    // 2.9 s ago is active and one 3.1 s ago is idle.
    const bool idle = activity && now - *activity > kIdleAfter;
    const auto id = session->id();
    if (idle) {
      // The callback handed to the scheduler must not keep the session alive, so it holds a weak
      // reference.
      std::weak_ptr<TCPSession> weak = session;
      asio::co_spawn(setup_.executor,
                     scheduler_->markIdle(id,
                                          [weak] {
                                            if (auto session = weak.lock()) session->close(false);
                                          }),
                     asio::detached);
    } else {
      asio::co_spawn(setup_.executor, scheduler_->markActive(id), asio::detached);
    }
  }
}

// The engine's callback leads here; posting keeps the timer map on the strand whatever thread
// asks.
void ProxyController::schedule(Trigger trigger, double seconds) {
  asio::post(strand_, [weak = weak_from_this(), trigger, seconds] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    // A negative delay becomes 0 and 90000 s becomes 86400 s.
    const double bounded = std::clamp(seconds, 0.0, kLongestDelaySeconds);
    const auto delay =
        std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(bounded));
    // A fresh key for each call lets several delayed triggers, even of the same kind, wait side by
    // side.
    const auto key = self->timers_->nextScheduled++;
    auto* raw = self.get();
    self->arm(self->timers_->scheduled[key], self->clock().now() + delay, [raw, key, trigger] {
      raw->timers_->scheduled.erase(key);
      raw->feed(trigger);
    });
  });
}

// Holds at most one pending renewal: each pass drops the earlier alarm and sets a new one only if
// the result names a time.
void ProxyController::scheduleRenewal(std::optional<Millis> at) {
  timers_->renew = base::Alarm();
  if (!at) return;
  // at is wall-clock time in milliseconds, turned here into a distance from now. The lower bound
  // keeps a time already past from firing pass after pass without a pause. The upper bound may cut
  // the wait short: a renewal 36 h ahead triggers after 24 h, and that pass computes the rest
  // anew.
  const Millis ahead = std::max(*at - setup_.wall->unix_millis(),
                                std::chrono::duration<double, std::milli>(kRenewNoSooner).count());
  const auto delay = std::chrono::duration_cast<base::Clock::Duration>(
      std::chrono::duration<double, std::milli>(std::min(ahead, kLongestDelaySeconds * 1000)));
  arm(timers_->renew, clock().now() + delay, [this] {
    timers_->renew = base::Alarm();
    feed(Trigger::renew);
  });
}

void ProxyController::pathChanged(const netext::Path& path) {
  {
    // Stored before the trigger is queued, so the pass it causes reads the new value.
    std::lock_guard lock(flagsLock_);
    vpnActive_ = vpnActive(path);
  }
  feed(Trigger::network);
}

bool ProxyController::vpnActive(const netext::Path& path) {
  return netext::vpn_active(path);
}

asio::awaitable<ProviderSnapshot> ProxyController::sync(ProviderSyncRequest request,
                                                        base::Clock::Duration timeout) {
  const auto& store = setup_.store;
  // Taken before the settings are written, so that the loop below can tell a later runtime record
  // from the one already there.
  const auto noted = store.runtime();
  const Millis heartbeat = noted ? noted->heartbeat : 0;
  if (store.settings() == request.settings) co_return store.snapshot();
  // A failed write leaves the settings as they were: there is nothing to wait for.
  if (!store.replaceSettings(request.settings)) co_return store.snapshot();
  feed(Trigger::settings);
  auto& clock = this->clock();
  const auto deadline = clock.now() + timeout;
  while (clock.now() < deadline) {
    const auto runtime = store.runtime();
    // Both are needed: the revision shows that the settings were applied, and the higher heartbeat
    // that the record was written since this call began.
    if (runtime && runtime->appliedRev >= request.settings.rev && runtime->heartbeat > heartbeat) {
      break;
    }
    // The last sleep ends at the deadline: with 40 ms left it lasts 40 ms, not 100.
    co_await base::sleep_until(clock, std::min(deadline, clock.now() + kSyncPoll));
  }
  // A timeout is not reported as such; the caller gets the store's present state either way.
  co_return store.snapshot();
}

void ProxyController::sync(ProviderSyncRequest request, base::Clock::Duration timeout,
                           std::function<void(ProviderSnapshot)> done) {
  // The controller and the arguments are passed as parameters, which are kept in the coroutine
  // frame. Captures would live in the temporary lambda and be gone after the first suspension. The
  // strong self also keeps the controller alive until done has run on the strand.
  asio::co_spawn(
      strand_,
      [](std::shared_ptr<ProxyController> self, ProviderSyncRequest request,
         base::Clock::Duration timeout,
         std::function<void(ProviderSnapshot)> done) -> asio::awaitable<void> {
        auto syncing = self->sync(std::move(request), timeout);
        auto snapshot = co_await std::move(syncing);
        done(std::move(snapshot));
      }(shared_from_this(), std::move(request), timeout, std::move(done)),
      asio::detached);
}

std::optional<std::string> ProxyController::diagnostics() const {
  const auto runtime = setup_.store.runtime();
  // The text "null" is the JSON for a missing record, so the caller can still parse the answer.
  if (!runtime) return std::string("null");
  return browser_core::encode(*runtime);
}

ControllerSnapshot ProxyController::state() const {
  std::lock_guard lock(snapshotLock_);
  return snapshot_;
}

// Polls the snapshot until it is healthy and has a credential. A timeout of zero returns false
// without looking, and the lock is released before each sleep.
asio::awaitable<bool> ProxyController::waitUntilHealthy(base::Clock::Duration timeout) {
  auto& clock = this->clock();
  const auto deadline = clock.now() + timeout;
  while (clock.now() < deadline) {
    {
      std::lock_guard lock(snapshotLock_);
      if (snapshot_.policy.healthy && snapshot_.credential) co_return true;
    }
    co_await base::sleep_until(clock, std::min(deadline, clock.now() + kHealthPoll));
  }
  co_return false;
}

std::shared_ptr<browser_proxy_core::TunnelScheduler> ProxyController::scheduler() {
  return scheduler_;
}

// Policy and relay are copied under one lock, so both come from the same pass.
SessionController::Snapshot ProxyController::snapshot() {
  std::lock_guard lock(snapshotLock_);
  return {snapshot_.policy, snapshot_.relay};
}

std::optional<base::Clock::Instant> ProxyController::lastRelaySuccess() {
  std::lock_guard lock(flagsLock_);
  return lastRelaySuccess_;
}

void ProxyController::setLastRelaySuccess(base::Clock::Instant when) {
  std::lock_guard lock(flagsLock_);
  lastRelaySuccess_ = when;
}

void ProxyController::relayFailed() {
  const auto now = clock().now();
  {
    std::lock_guard lock(flagsLock_);
    // The test and the update share one lock, so a burst of failing sessions queues a single
    // verify. The block ends before feed, which takes flagsLock_ itself.
    if (lastRelayFailure_ && now - *lastRelayFailure_ <= kVerifyNoMoreThanEvery) return;
    lastRelayFailure_ = now;
  }
  feed(Trigger::verify);
}

SessionRegistry& ProxyController::sessions() {
  return sessions_;
}

base::Clock& ProxyController::clock() {
  return *setup_.clock;
}

}  // namespace qv::browser_provider
