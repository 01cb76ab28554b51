/*
 * Gets a system extension activated and reports its state as kind 1. An activation request is
 * submitted, and its failure is not reported at once but checked against a query of the installed
 * copies, whose result decides the state. A periodic alarm repeats the query until the extension
 * is ready or waits for a restart. Public calls and alarm ticks are posted to the main strand,
 * where the shared State is changed; the delegates hold that State weakly, so an answer that comes
 * after its end finds nothing.
 */
#include "qv/native_vpn/extension_activation.hpp"

#include <asio/post.hpp>
#include <vector>

namespace qv::native_vpn {
namespace {

using sysext::ExtensionError;
using sysext::ExtensionProperties;
using sysext::ExtensionRequest;
using sysext::ReplacementAction;
using sysext::RequestResult;
using Instant = base::Clock::Instant;

constexpr std::int32_t kUnknown = -1;
constexpr std::int32_t kReady = 0;
constexpr std::int32_t kAwaitingApproval = 1;
constexpr std::int32_t kAfterRestart = 3;
// The base of the failure codes: a system-domain error with code 4 is reported as 104, an error of
// another domain as plain 100.
constexpr std::int32_t kActivationFailed = 100;

}  // namespace

struct ExtensionActivation::State : std::enable_shared_from_this<State> {
  State(asio::strand<asio::any_io_executor> main, base::Clock& clock,
        std::shared_ptr<sysext::ExtensionManager> manager, EmbeddedVersion embedded_version)
      : main(std::move(main)),
        clock(clock),
        manager(std::move(manager)),
        embedded_version(std::move(embedded_version)) {}

  asio::strand<asio::any_io_executor> main;
  base::Clock& clock;
  std::shared_ptr<sysext::ExtensionManager> manager;
  EmbeddedVersion embedded_version;
  StatusCallback report_to;

  std::int32_t state = kUnknown;
  // A failure held back until a properties query has had the chance to find a working copy;
  // kUnknown when there is none.
  std::int32_t pending = kUnknown;
  int tries = 0;
  std::string last_error;
  // The activation request whose answers count. Delegates compare its address, so answers to a
  // request that was replaced by a newer one are ignored.
  std::shared_ptr<const ExtensionRequest> current;
  Instant current_at{};
  bool properties_in_flight = false;
  Instant properties_at{};
  std::shared_ptr<sysext::ExtensionRequestDelegate> activation_delegate;
  std::shared_ptr<sysext::ExtensionRequestDelegate> properties_delegate;
  bool timer_created = false;
  bool stopped = false;
  Instant next_tick{};
  base::Alarm timer;

  void report(std::int32_t code) {
    if (!report_to) return;
    if (code >= kActivationFailed) {
      report_to(1, code, last_error);
    } else {
      report_to(1, code, std::nullopt);
    }
  }

  // Moves to `code` and reports it, unless it is the state already.
  void move_to(std::int32_t code) {
    // Repeated checks find the same state again and again; only a change reaches the callback.
    if (state == code) return;
    state = code;
    report(code);
  }

  void submit_activation();
  void check_properties();
  void on_found(const std::vector<ExtensionProperties>& found);
  void start_timer();
  void arm_timer();
};

namespace {

using ActivationStatePtr = std::shared_ptr<ExtensionActivation::State>;
using WeakState = std::weak_ptr<ExtensionActivation::State>;

class ActivationDelegate final : public sysext::ExtensionRequestDelegate {
 public:
  explicit ActivationDelegate(WeakState state) : state_(std::move(state)) {}

  ReplacementAction replacing(const ExtensionRequest&, const ExtensionProperties& installed,
                              const ExtensionProperties& replacement) override {
    // The same version and short version need no replacement. The cancel can come back as a
    // failure with kRequestCanceled, which failed() does not count as one.
    const bool same = installed.bundle_version == replacement.bundle_version &&
                      installed.bundle_short_version == replacement.bundle_short_version;
    return same ? ReplacementAction::Cancel : ReplacementAction::Replace;
  }

  void needs_user_approval(const ExtensionRequest& request) override {
    auto state = current(request);
    if (!state) return;
    state->move_to(kAwaitingApproval);
  }

  void finished(const ExtensionRequest& request, RequestResult result) override {
    auto state = current(request);
    if (!state) return;
    state->current.reset();
    state->pending = kUnknown;
    state->tries = 0;
    // Reported even when the state stays the same, unlike move_to, so a retry on a ready extension
    // still gets its answer.
    state->state = result == RequestResult::WillCompleteAfterReboot ? kAfterRestart : kReady;
    state->report(state->state);
  }

  void failed(const ExtensionRequest& request, const ExtensionError& error) override {
    auto state = current(request);
    if (!state) return;
    state->current.reset();
    // A cancelled request leaves no failure behind; the query below then finds out what is
    // installed.
    if (error.system_domain && error.code == sysext::error_code::kRequestCanceled) {
      state->pending = kUnknown;
    } else {
      state->pending = kActivationFailed + (error.system_domain ? error.code : 0);
      state->last_error = error.description;
    }
    // Nothing is reported yet: on_found moves to ready if an enabled copy is there, and falls back
    // to the pending failure only when it finds no usable copy.
    state->check_properties();
  }

 private:
  // The state, when `request` is the current activation request.
  ActivationStatePtr current(const ExtensionRequest& request) const {
    auto state = state_.lock();
    if (!state || state->stopped || state->current.get() != &request) return nullptr;
    return state;
  }

  WeakState state_;
};

class PropertiesDelegate final : public sysext::ExtensionRequestDelegate {
 public:
  explicit PropertiesDelegate(WeakState state) : state_(std::move(state)) {}

  ReplacementAction replacing(const ExtensionRequest&, const ExtensionProperties&,
                              const ExtensionProperties&) override {
    return ReplacementAction::Cancel;
  }
  void needs_user_approval(const ExtensionRequest&) override {}

  void finished(const ExtensionRequest&, RequestResult) override {
    // Also clears the flag when the request ends without found_properties having been called.
    if (auto state = live()) state->properties_in_flight = false;
  }

  void failed(const ExtensionRequest&, const ExtensionError&) override {
    auto state = live();
    if (!state) return;
    state->properties_in_flight = false;
    // With the query failed too, nothing can contradict the held-back failure, so it is reported
    // now, once.
    if (state->pending != kUnknown && state->pending != state->state) {
      state->state = state->pending;
      state->report(state->state);
    }
  }

  void found_properties(const ExtensionRequest&,
                        const std::vector<ExtensionProperties>& found) override {
    if (auto state = live()) state->on_found(found);
  }

 private:
  ActivationStatePtr live() const {
    auto state = state_.lock();
    if (!state || state->stopped) return nullptr;
    return state;
  }

  WeakState state_;
};

}  // namespace

void ExtensionActivation::State::submit_activation() {
  if (!activation_delegate) {
    activation_delegate = std::make_shared<ActivationDelegate>(weak_from_this());
  }
  auto request = std::make_shared<ExtensionRequest>(ExtensionRequest{
      ExtensionRequest::Kind::Activation, std::string(kIdentifier), activation_delegate});
  // Set before the submit, so an answer that comes during the call already matches the current
  // request.
  current = request;
  current_at = clock.now();
  manager->submit(std::move(request));
}

void ExtensionActivation::State::check_properties() {
  const Instant now = clock.now();
  // An unanswered query holds back further ones only for kPropertiesBlock; after that a new one
  // goes out, so one lost answer cannot end the checks.
  if (properties_in_flight && now - properties_at < kPropertiesBlock) return;
  properties_in_flight = true;
  properties_at = now;
  if (!properties_delegate) {
    properties_delegate = std::make_shared<PropertiesDelegate>(weak_from_this());
  }
  manager->submit(std::make_shared<ExtensionRequest>(ExtensionRequest{
      ExtensionRequest::Kind::Properties, std::string(kIdentifier), properties_delegate}));
}

void ExtensionActivation::State::on_found(const std::vector<ExtensionProperties>& found) {
  properties_in_flight = false;
  // Only a restart ends this state; the tick, retry and became_active leave it alone as well.
  if (state == kAfterRestart) return;
  const std::optional<std::string> embedded = embedded_version ? embedded_version() : std::nullopt;
  const ExtensionProperties* choice = nullptr;
  for (const auto& copy : found) {
    if (copy.uninstalling) continue;
    if (embedded && copy.bundle_version != *embedded) continue;
    // The first matching copy is taken, but a later one that is enabled and approved replaces it:
    // of a disabled and then an enabled copy, the second is chosen. Copies being uninstalled never
    // count, and without a known embedded version each remaining copy matches.
    if (!choice || (copy.enabled && !copy.awaiting_user_approval)) choice = &copy;
  }
  // A working copy outweighs an earlier failure, so the pending code and the count of tries are
  // cleared.
  if (choice && choice->enabled && !choice->awaiting_user_approval) {
    pending = kUnknown;
    tries = 0;
    move_to(kReady);
    return;
  }
  // The right copy is installed but not usable yet, which is taken as waiting for the user even
  // when a failure is pending.
  if (choice) {
    move_to(kAwaitingApproval);
    return;
  }
  // No usable copy and a known failure: it is reported once, and later checks return here without
  // submitting again until retry clears it.
  if (pending != kUnknown) {
    if (pending != state) {
      state = pending;
      report(state);
    }
    return;
  }
  // No copy and no failure may just mean that the request is still under way, so it gets
  // kUnanswered to answer. Without a current request, as after a cancel, the next try starts at
  // once.
  if (current && clock.now() - current_at <= kUnanswered) return;
  if (tries < kMaxTries) {
    ++tries;
    submit_activation();
    return;
  }
  // Forgetting the request makes a late answer to it count for nothing. The pending code set next
  // keeps later checks from starting new tries.
  current.reset();
  pending = kActivationFailed;
  last_error = std::string(kNoAnswer);
  state = kActivationFailed;
  report(state);
}

void ExtensionActivation::State::start_timer() {
  if (timer_created) return;
  timer_created = true;
  next_tick = clock.now() + kRecheck;
  arm_timer();
}

void ExtensionActivation::State::arm_timer() {
  // The callback only posts: State belongs to the main strand, and arm_timer replaces the very
  // alarm that is firing. The weak pointer keeps the alarm, which State owns, from keeping State
  // alive.
  timer = clock.start_alarm(next_tick, main, [weak = weak_from_this()] {
    auto state = weak.lock();
    if (!state) return;
    asio::post(state->main, [weak] {
      auto state = weak.lock();
      if (!state || state->stopped) return;
      // Counted from the planned tick and not from now, so delays do not add up. The alarm is
      // armed again in each state; only the query is skipped when there is nothing left to find
      // out.
      state->next_tick += kRecheck;
      state->arm_timer();
      if (state->state != kReady && state->state != kAfterRestart) state->check_properties();
    });
  });
}

ExtensionActivation::ExtensionActivation(asio::strand<asio::any_io_executor> main,
                                         base::Clock& clock,
                                         std::shared_ptr<sysext::ExtensionManager> manager,
                                         EmbeddedVersion embedded_version)
    : state_(std::make_shared<State>(std::move(main), clock, std::move(manager),
                                     std::move(embedded_version))) {}

const std::shared_ptr<sysext::ExtensionManager>& ExtensionActivation::manager() const {
  return state_->manager;
}

ExtensionActivation::~ExtensionActivation() {
  // The closure keeps State alive until the strand has run it. Ticks and delegate calls that come
  // later see `stopped` or an expired pointer.
  asio::post(state_->main, [state = state_] {
    state->stopped = true;
    state->timer = base::Alarm{};
  });
}

void ExtensionActivation::start(StatusCallback report) {
  asio::post(state_->main, [state = state_, report = std::move(report)]() mutable {
    state->report_to = std::move(report);
    state->submit_activation();
    state->start_timer();
  });
}

void ExtensionActivation::retry() {
  asio::post(state_->main, [state = state_] {
    if (state->state == kAfterRestart) return;
    // Clears what a failed round left behind, so the new request has its full number of tries; it
    // also becomes the current one, and answers to the older request are dropped.
    state->pending = kUnknown;
    state->tries = 0;
    state->submit_activation();
  });
}

void ExtensionActivation::became_active() {
  asio::post(state_->main, [state = state_] {
    if (state->state != kAfterRestart) state->check_properties();
  });
}

}  // namespace qv::native_vpn
