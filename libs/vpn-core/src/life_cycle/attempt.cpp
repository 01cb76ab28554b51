// Connection attempts: the attempt's task, its start, its end and its stop, and redoing the
// connection with changed settings.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>
#include <variant>

#include "life_cycle/detail.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn/failures.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

using life_detail::kReason;
using life_detail::kTarget;

namespace {

// What the attempt's task owns.
struct AttemptPlan {
  base::SecureString token;
  api::ConnectRequest request;
  std::optional<vpn::Issued> issued;  // handed over for reuse
  vpn::TransportPolicy policy;
  // Shared ownership keeps the connector and the interfaces alive for as long as the detached task
  // runs.
  std::shared_ptr<PhaseConnector> connector;
  std::shared_ptr<host::Interfaces> host;
  base::CancelToken cancel;
};

// The kinds that are tried in phases. The Chosen kinds and Ikev2 fall outside and get a single
// phase, whose failure ends the attempt.
bool is_automatic(vpn::PolicyKind kind) {
  using K = vpn::PolicyKind;
  return kind == K::Automatic || kind == K::AutomaticRemembered || kind == K::WireGuard ||
         kind == K::Stealth || kind == K::WireGuardLast;
}

// Expects an automatic kind. Without v2 there is a single WireGuard phase: Automatic becomes
// WireGuard and the other automatic kinds become WireGuardLast.
std::vector<vpn::TransportPolicy> automatic_phases(const AttemptPlan& plan) {
  if (plan.connector->v2_enabled()) return plan.policy.phases(true, false);
  const auto kind = plan.policy.kind == vpn::PolicyKind::Automatic ? vpn::PolicyKind::WireGuard
                                                                   : vpn::PolicyKind::WireGuardLast;
  return {vpn::TransportPolicy{kind, 0}};
}

// The attempt without the final mapping of its error.
asio::awaitable<AttemptResult> connect(AttemptPlan& plan) {
  using Failed = vpn::Error;
  auto& connector = *plan.connector;
  // A configuration issued earlier is tried first if it serves this request and its offer can be
  // reused. When its endpoints fail, the attempt goes on with the normal phases, except after a
  // cancel or when another VPN holds the system, where going on would be pointless.
  if (plan.issued && plan.issued->serves(plan.request) && plan.issued->offer.can_reuse()) {
    auto op = connector.try_endpoints(*plan.host, plan.cancel, *plan.issued, plan.policy);
    auto reused = co_await std::move(op);
    if (reused) co_return std::move(*reused);
    vpn::Error error = std::move(reused.error().error);
    if (error.is<Failed::Cancelled>() || error.is<Failed::AnotherVpn>()) {
      co_return qv::unexpected(std::move(error));
    }
    base::log::warn(kTarget, "no endpoint of the last configuration answers: {}", error);
  }

  if (!is_automatic(plan.policy.kind)) {
    auto op = connector.connect_phase(*plan.host, plan.cancel, plan.token, plan.request,
                                      plan.policy, plan.issued);
    auto made = co_await std::move(op);
    if (made) co_return std::move(*made);
    co_return qv::unexpected(std::move(made.error()).into_error());
  }

  vpn::AutomaticFailures failures;
  std::optional<vpn::Issued> passed_on = plan.issued;
  for (const vpn::TransportPolicy& phase : automatic_phases(plan)) {
    // Checked before each phase, so that a cancel arriving between two phases does not start the
    // next one.
    if (plan.cancel.is_cancelled()) co_return qv::unexpected(vpn::Error(Failed::Cancelled{}));
    auto op = connector.connect_phase(*plan.host, plan.cancel, plan.token, plan.request, phase,
                                      passed_on);
    auto made = co_await std::move(op);
    if (made) co_return std::move(*made);
    // The earlier configuration is passed on only while the phases fail with RequiresV2. After a
    // different failure the remaining phases run without it.
    if (!made.error().error.is<Failed::RequiresV2>()) passed_on.reset();
    // phase_failed() either returns the error that ends the attempt early or records the failure
    // and lets the next phase run; finish() gives the error once the phases are used up.
    if (auto ended = failures.phase_failed(phase, std::move(made.error()))) {
      co_return qv::unexpected(std::move(*ended));
    }
  }
  co_return qv::unexpected(failures.finish());
}

// Takes the plan by value because the task is detached: the plan lives in this coroutine's frame,
// and connect() can safely hold a reference to it.
asio::awaitable<void> run_attempt(AttemptPlan plan, base::OneShotSender<AttemptResult> done) {
  AttemptResult result = co_await connect(plan);
  // Another VPN app is reported as it is, whatever transport was chosen: the owner ends the
  // VPN for it instead of retrying.
  if (!result && !result.error().is<vpn::Error::AnotherVpn>()) {
    result = qv::unexpected(plan.policy.failure(std::move(result.error())));
  }
  done.send(std::move(result));  // an owner that stopped waiting is ignored
}

}  // namespace

vpn::TransportPolicy attempt_policy(const ipc::Settings& settings) {
  using K = vpn::PolicyKind;
  K kind = K::Automatic;
  switch (settings.transport_mode) {
    case ipc::TransportMode::Automatic:
      kind = K::Automatic;
      break;
    case ipc::TransportMode::WireGuard:
      kind = K::ChosenWireGuard;
      break;
    case ipc::TransportMode::Stealth:
      kind = K::ChosenStealth;
      break;
    case ipc::TransportMode::OpenVpn:
      kind = K::ChosenOpenVpn;
      break;
    case ipc::TransportMode::Ikev2:
      kind = K::Ikev2;
      break;
  }
  // The OpenVPN transport is carried along in every mode, not just when OpenVPN is chosen.
  return {kind, static_cast<std::uint8_t>(settings.openvpn_transport)};
}

LifeCycle::LifeCycle(LifeCycleServices services) : services_(std::move(services)) {}

std::unique_ptr<ConnectorInterface> make_life_cycle(LifeCycleServices services) {
  return std::make_unique<LifeCycle>(std::move(services));
}

// At most one attempt runs at a time, and a start during a running attempt is ignored. A caller
// that wants to replace the attempt must therefore stop it first, as redo() does.
void LifeCycle::start_attempt(Owner& owner, Intent intent, Reconnect reconnect, Origin origin,
                              std::optional<Reply> reply) {
  if (owner.attempt) return;
  base::CancelSource cancel;
  std::optional<vpn::Issued> handed;
  // Reconnects may reuse the configuration issued last; a first connect, marked reconnect::None,
  // starts without one.
  if (!std::holds_alternative<reconnect::None>(reconnect) && owner.issued) {
    handed = owner.issued->issued;
  }
  // Copies what the task needs from the intent and the cancel source, so it has to come before
  // both are moved into owner.attempt below.
  AttemptPlan plan{intent.token,        intent.request(owner.settings.filters),
                   std::move(handed),   attempt_policy(owner.settings),
                   services_.connector, services_.interfaces,
                   cancel.token()};
  auto [sender, receiver] = base::make_one_shot<AttemptResult>();
  asio::co_spawn(services_.executor, run_attempt(std::move(plan), std::move(sender)),
                 asio::detached);
  owner.attempt.emplace(Attempt{origin, std::move(reply), std::move(intent), reconnect,
                                std::move(cancel), std::move(receiver)});
}

// Turns the attempt's result into the owner's next state: connected, disconnected, blocked or
// waiting to reconnect. A result that arrives when no attempt is set is ignored.
asio::awaitable<void> LifeCycle::attempt_ended(Owner& owner, AttemptResult result) {
  if (!owner.attempt) co_return;
  Attempt ended = std::move(*owner.attempt);
  // Cleared before the first suspension, since start_attempt() does nothing while an attempt is
  // set.
  owner.attempt.reset();
  co_await close_replaced(owner, result);

  if (result) {
    std::shared_ptr<Connection> connection = std::move(*result);
    // Ends the binding to the underlying network that redo() and auto_connect() set up before they
    // start an attempt.
    binding_.use_default();
    // Kept together with the token it was issued for, so that a later reconnect can hand it to
    // start_attempt().
    owner.issued = IssuedPeer{connection->issued(), ended.intent.token};
    owner.stored.location = ended.intent.location;
    owner.save_state();
    owner.session_uses(connection->issued().request.location);
    ipc::ConnectionInfo info =
        connection_info(*connection, owner.settings.split_tunnel, owner.now());
    owner.active = Active{std::move(connection), ended.intent};
    owner.set_state(ipc::tunnel_state::Connected{std::move(info)});
    // Sent after the state is set, so that the response is built once the owner is Connected.
    if (ended.reply) ended.reply->send(owner.state_response());
    co_return;
  }

  vpn::Error error = std::move(result.error());
  const bool permanent = is_permanent(error);
  const ipc::Problem problem = problem_of(error, online());
  base::log::warn(kReason, "connection attempt failed ({}, {}): {}", problem_name(problem),
                  permanent ? "permanent" : "temporary", error);
  // Only a connect that was requested is reported as refused. This comes before the state changes
  // below, so that a stop that follows can carry the reason.
  if (ended.origin == Origin::Request) {
    owner.platform().connect_refused(error.text(), problem);
    if (ended.reply) ended.reply->send(ipc::response::Error{error.text(), problem});
  }
  // A permanent error is not retried. A broken reconnect raises a notice, because nobody is
  // waiting on a reply as they may be for a first connect.
  if (permanent) {
    if (!std::holds_alternative<reconnect::None>(ended.reconnect)) {
      // Passes true in place of online(), so the problem in the notice does not depend on whether
      // the network is up at this moment.
      owner.notify(ipc::notice::GaveUp{problem_of(error, true), error.text()});
    }
    co_await not_wanted(owner, ipc::tunnel_state::Disconnected{});
    co_return;
  }
  if (error.is<vpn::Error::AnotherVpn>()) {
    co_await another_vpn(owner);
    co_return;
  }
  // A first connect fails for good or blocks. A running series goes on with its own start time and
  // attempt count, whereas a restart from redo() begins a new series now, at attempt 1.
  if (std::holds_alternative<reconnect::None>(ended.reconnect)) {
    co_await connect_failed(owner, std::move(error), problem);
  } else if (const auto* series = std::get_if<reconnect::Series>(&ended.reconnect)) {
    co_await reconnect_failed(owner, ended.intent, series->since, series->attempt,
                              std::move(error));
  } else {
    co_await reconnect_failed(owner, ended.intent, services_.clock.now(), 1, std::move(error));
  }
}

asio::awaitable<void> LifeCycle::connect_failed(Owner& owner, vpn::Error error,
                                                ipc::Problem problem) {
  const bool kill_switch = owner.settings.kill_switch;
  base::log::info(kReason, "the user's connect failed: {}",
                  kill_switch ? "blocked (kill switch)" : "disconnected");
  // With the kill switch on, the state becomes Blocked and not_wanted() is not called; with it
  // off, the connection is no longer wanted.
  if (kill_switch) {
    owner.set_state(ipc::tunnel_state::Blocked{"Could not connect: " + error.text(), problem});
    co_return;
  }
  co_await not_wanted(owner, ipc::tunnel_state::Disconnected{});
}

asio::awaitable<void> LifeCycle::stop_attempt(Owner& owner) {
  if (!owner.attempt) co_return;
  Attempt stopped = std::move(*owner.attempt);
  owner.attempt.reset();
  stopped.cancel.cancel();
  // Waits for the task to end after cancelling it, so that the old task is no longer at work when
  // the caller starts another attempt.
  auto ended = co_await stopped.result.receive();
  // The task may have connected before it saw the cancel. That connection is then handed to
  // keep_until_replaced(), and its configuration is saved for reuse.
  if (ended && *ended) {
    std::shared_ptr<Connection> connection = std::move(**ended);
    owner.issued = IssuedPeer{connection->issued(), stopped.intent.token};
    keep_until_replaced(owner, Active{std::move(connection), stopped.intent});
  }
  if (stopped.origin == Origin::Request && stopped.reply) {
    stopped.reply->send(
        ipc::response::Error{vpn::Error(vpn::Error::Cancelled{}).text(), std::nullopt});
  }
}

// Starts the connection over with the owner's current settings, whether an attempt is running or a
// connection is live; with neither it does nothing. keep_issued matters only for a live
// connection.
asio::awaitable<void> LifeCycle::redo(Owner& owner, bool keep_issued) {
  if (owner.attempt) {
    Attempt& running = *owner.attempt;
    Intent intent = running.intent;
    Reconnect reconnect = running.reconnect;
    // Taking the origin and the reply away keeps stop_attempt() from answering the request with
    // Cancelled. The new attempt inherits both and answers it instead.
    const Origin origin = std::exchange(running.origin, Origin::Internal);
    std::optional<Reply> reply = std::exchange(running.reply, std::nullopt);
    co_await stop_attempt(owner);
    start_attempt(owner, std::move(intent), reconnect, origin, std::move(reply));
    co_return;
  }
  if (!owner.active) co_return;
  Active live = std::move(*owner.active);
  owner.active.reset();
  // Counted before the connection is given up by the owner.
  owner.count_traffic(*live.connection);
  if (keep_issued) {
    owner.issued = IssuedPeer{live.connection->issued(), live.intent.token};
  } else {
    // With nothing stored, start_attempt() has no configuration to hand over, so the new attempt
    // runs without the earlier one.
    owner.issued.reset();
  }
  // Copied first, because the next line moves live away.
  Intent intent = live.intent;
  keep_until_replaced(owner, std::move(live));
  binding_.bind_underlying();
  owner.set_state(ipc::tunnel_state::Connecting{intent.location});
  // Restart lets start_attempt() reuse the stored configuration and makes a failure start a
  // reconnect series instead of ending as a failed first connect.
  start_attempt(owner, std::move(intent), reconnect::Restart{}, Origin::Internal, std::nullopt);
}

}  // namespace qv::vpn_core
