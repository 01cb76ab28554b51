/*
 * Runs the tunnel's session from start to end and lets On-Demand start or stop it. A start builds
 * a network, a system and a provider, then calls the provider; the answers come back through the
 * gate with the session's id, so an answer for a session that is gone is dropped. A session leaves
 * through end_session, which settles the running marker and then asks On-Demand again, and that
 * may begin the next session. The stored configuration is loaded afresh at each start and each
 * On-Demand decision, so a save needs no copy kept here.
 */
#include "tunnel_controller.hpp"

#include <algorithm>
#include <atomic>

#include "qv/base/log.hpp"
#include "qv/netext/vpn_status.hpp"
#include "status_publisher.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kTunnelLog = "qv_netext::service";

}  // namespace

struct TunnelController::TunnelSession final : SessionController::Session {
  void set_provider_configuration(nlohmann::json configuration) override {
    system->set_provider_configuration(std::move(configuration));
  }
  void stop_provider(StopReason reason, StopCompletion completion) override {
    // The local copy keeps the provider alive through the call, even if the call brings about the
    // session's end, which resets the member.
    auto held = provider;
    held->stop_tunnel(reason, std::move(completion));
  }
  void handle_app_message(std::vector<std::uint8_t> data, MessageReply reply) override {
    auto held = provider;
    held->handle_app_message(
        std::move(data), MessageCompletion([reply = std::move(reply)](
                                               std::optional<std::vector<std::uint8_t>> answer) {
          reply(std::move(answer));
        }));
  }

  std::shared_ptr<SettingsWorker> worker;
  std::shared_ptr<SessionSystem> system;
  std::shared_ptr<PacketTunnelProvider> provider;
  bool asleep = false;     // the provider was told of a sleep and not yet woken
  bool connected = false;  // reached Connected at least once
  // Ended by the service's stop: a kill-switch block stays, and so does the running marker.
  bool ends_with_service = false;
};

TunnelController::TunnelController(Setup setup)
    : SessionController(Shared{.executor = setup.executor,
                               .gate = setup.gate,
                               .clock = setup.clock,
                               .store = setup.store,
                               .stop_timeout = setup.stop_timeout,
                               .log = kTunnelLog,
                               .what = "the tunnel",
                               .status_what = "",
                               .not_running = "not connected to the VPN service"}),
      setup_(std::move(setup)),
      running_(setup_.running_marker) {
  publisher_.seed(status());
}

TunnelController::~TunnelController() {
  // Set before the session ends below: end_session reads it and then leaves On-Demand alone, which
  // could otherwise begin a new session inside the destructor.
  shutting_down_ = true;
  path_monitor_.reset();
  pacing_alarm_ = base::Alarm();
  publisher_.clear();
  if (session_) end_session(std::nullopt);
}

// Needs a session: the pointer is dereferenced unchecked. The downcast holds because begin_session
// stores a TunnelSession there.
TunnelController::TunnelSession& TunnelController::current() const {
  return static_cast<TunnelSession&>(*session_);
}

Result<void, std::string> TunnelController::start(std::optional<nlohmann::json> options) {
  auto stored = setup_.store->load();
  if (!stored) return unexpected(stored.error());
  // The load has two layers: the outer one is a failed read, the inner one a store that holds no
  // configuration.
  if (!*stored) return unexpected(std::string("no VPN configuration"));
  if (!(*stored)->enabled) return unexpected(std::string("the VPN configuration is disabled"));
  if (!session_) return begin_session(std::move(options), **stored);
  if (session_->status == VpnStatus::Disconnecting) {
    return unexpected(std::string("the VPN is still stopping"));
  }
  // The running session's provider is started again; a start that was still pending keeps
  // its deadline.
  call_start(std::move(options));
  return {};
}

// Builds the whole session in a local first. If the network or the provider cannot be made,
// session_ stays empty and the status, the marker and the pacing are as they were.
Result<void, std::string> TunnelController::begin_session(
    std::optional<nlohmann::json> options, const TunnelConfiguration& configuration) {
  auto network = setup_.make_network(setup_.network);
  if (!network) {
    base::log::error(kTunnelLog, "the tunnel network could not be set up: {}", network.error());
    return unexpected("the tunnel network could not be set up: " + network.error());
  }
  auto session = std::make_unique<TunnelSession>();
  session->id = next_session_id_++;
  session->worker = std::make_shared<SettingsWorker>(std::move(*network));
  // Copied out because the callbacks and the log line need it after the session has been moved
  // into session_.
  const std::uint64_t id = session->id;
  auto gate = setup_.gate;
  // Both callbacks carry the gate themselves and touch the controller only in the posted work, so
  // they may be called from another thread.
  SessionSystem::Callbacks callbacks{
      .cancel =
          [this, gate, id](std::optional<ProviderError> error) {
            gate->post([this, id, error = std::move(error)] { on_cancel(id, error); });
          },
      .reasserting_changed =
          [this, gate, id](bool reasserting) {
            gate->post([this, id, reasserting] { on_reasserting(id, reasserting); });
          },
  };
  session->system = std::make_shared<SessionSystem>(configuration.provider_configuration,
                                                    session->worker, std::move(callbacks));
  session->provider = setup_.make_provider(session->system);
  if (!session->provider) {
    // end_session will not see this session, so the system and the worker that already exist are
    // ended by hand.
    session->system->end();
    session->worker->shut_down();
    return unexpected(std::string("the packet tunnel provider could not be made"));
  }
  session_ = std::move(session);
  pacing_.started(setup_.clock->now());
  // The marker is set before the provider is called, so a process that dies while still connecting
  // is resumed too.
  running_.set();
  last_error_.reset();
  set_status(VpnStatus::Connecting);
  // Armed before the provider is called, so that a successful answer finds the limit in place and
  // can drop it.
  session_->deadline =
      alarm_in(setup_.start_timeout, [this](std::uint64_t id) { on_start_timeout(id); });
  base::log::info(kTunnelLog, "starting the tunnel (session {})", id);
  call_start(std::move(options));
  return {};
}

// Serves both a new session and a repeated start of a running one. The status and the deadline are
// left alone here; on_started sorts out what the answer means.
void TunnelController::call_start(std::optional<nlohmann::json> options) {
  const std::uint64_t id = session_->id;
  auto gate = setup_.gate;
  auto provider = current().provider;
  provider->start_tunnel(std::move(options), [this, gate, id](std::optional<ProviderError> error) {
    gate->post([this, id, error = std::move(error)] { on_started(id, error); });
  });
}

void TunnelController::on_started(std::uint64_t id, std::optional<ProviderError> error) {
  // Once a stop is under way it alone decides how the session ends, so a late answer to the start
  // is ignored.
  if (!is_current(id) || session_->status == VpnStatus::Disconnecting) return;
  // An error ends the session in whatever running state it is, so a failed repeated start also
  // takes down a tunnel that was connected.
  if (error) {
    base::log::info(kTunnelLog, "the tunnel did not start: {}", error->message);
    end_session(std::move(error));
    return;
  }
  // The success of a repeated start finds the session Connected or Reasserting and changes
  // nothing.
  if (session_->status != VpnStatus::Connecting) return;
  session_->deadline = base::Alarm();
  current().connected = true;
  pacing_.connected();
  // on_reasserting drops a report that comes while Connecting, so the flag is read here to catch
  // up with it.
  set_status(current().system->reasserting() ? VpnStatus::Reasserting : VpnStatus::Connected);
}

void TunnelController::on_start_timeout(std::uint64_t id) {
  if (!is_current(id) || session_->status != VpnStatus::Connecting) return;
  base::log::error(kTunnelLog, "the tunnel did not start in time");
  // Goes through a stop instead of ending at once as a failed start does: the provider has not
  // answered and may still be at work.
  begin_stop(StopReason::ProviderFailed,
             ProviderError{"Quorvel.SystemVpn", 1, "the tunnel did not start in time"});
}

void TunnelController::on_cancel(std::uint64_t id, std::optional<ProviderError> error) {
  // Disconnecting does not count as running, so a cancel that comes during a stop does not begin a
  // second one.
  if (!is_current(id) || !is_running(session_->status)) return;
  const StopReason reason = error ? StopReason::ProviderFailed : StopReason::None;
  begin_stop(reason, std::move(error));
}

// Moves only between Connected and Reasserting. A report in another state leaves the status as it
// is.
void TunnelController::on_reasserting(std::uint64_t id, bool reasserting) {
  if (!is_current(id)) return;
  if (reasserting && session_->status == VpnStatus::Connected) {
    set_status(VpnStatus::Reasserting);
  } else if (!reasserting && session_->status == VpnStatus::Reasserting) {
    set_status(VpnStatus::Connected);
  }
}

void TunnelController::end_session(std::optional<ProviderError> error) {
  // Taken out of session_ first, so that the steps below, down to a start by On-Demand, find no
  // session.
  auto ended = std::move(session_);
  auto& session = static_cast<TunnelSession&>(*ended);
  session.deadline = base::Alarm();
  session.system->end();
  // With the kill switch on, the service's stop leaves the system as a process that died
  // would: blocked, and the tunnel resumed at the next start.
  bool block_left = false;
  if (session.ends_with_service) {
    // The marker stays only if the block really stayed. With no block left, the session counts as
    // ended and the next process does not resume it.
    block_left = session.worker->shut_down_leaving_block();
    if (!block_left) running_.clear();
  } else {
    running_.clear();
    session.worker->shut_down();
  }
  session.provider.reset();
  last_error_ = std::move(error);
  publish();
  base::log::info(kTunnelLog, "the tunnel ended (session {}){}", session.id,
                  block_left ? "; its block stays until it resumes" : "");
  // Only a session that never reached Connected counts against the pacing of later starts.
  if (!session.connected) pacing_.ended_unconnected();
  // The callback is emptied before it runs, so it runs once and may itself set another.
  if (on_idle_) std::exchange(on_idle_, nullptr)();
  // Comes last because it may begin a new session, which would overwrite the error and the marker
  // settled above.
  if (!shutting_down_) follow_on_demand();
}

void TunnelController::will_sleep(std::function<void()> done) {
  if (!session_ || !is_running(session_->status)) {
    done();
    return;
  }
  current().asleep = true;
  auto provider = current().provider;
  provider->sleep(std::move(done));
}

void TunnelController::did_wake() {
  // The exchange clears the flag even if the session is stopping by now, so one sleep gives at
  // most one wake.
  if (!session_ || !std::exchange(current().asleep, false)) return;
  if (!is_running(session_->status)) return;
  auto provider = current().provider;
  provider->wake();
}

void TunnelController::resume_after_restart() {
  // Without a session in this process, a marker that is present was left by an earlier one.
  if (session_ || !running_.present()) return;
  base::log::info(kTunnelLog,
                  "the tunnel was running when the last process ended; starting it again");
  auto started = start(std::nullopt);
  if (!started) {
    base::log::error(kTunnelLog, "resuming the tunnel: {}", started.error());
    // A start that fails this early does not touch the marker, so it is cleared here; otherwise
    // each service start would try again.
    running_.clear();
  }
}

void TunnelController::start_on_demand() {
  // With no watcher, or one that cannot be made, On-Demand decides once right away with no path
  // known.
  if (!setup_.watch_path) {
    follow_on_demand();
    return;
  }
  auto gate = setup_.gate;
  auto monitor = setup_.watch_path(
      [this, gate](const Path& path) { gate->post([this, path] { on_path(path); }); });
  if (!monitor) {
    base::log::error(kTunnelLog, "On-Demand cannot follow the network: {}", monitor.error());
    follow_on_demand();
    return;
  }
  path_monitor_ = std::move(*monitor);
}

void TunnelController::on_path(const Path& path) {
  // A report may already be posted when the shutdown begins, and a repeated path would only ask
  // for the same decision again.
  if (shutting_down_ || path_ == path) return;
  path_ = path;
  follow_on_demand();
}

void TunnelController::follow_on_demand() {
  auto stored = setup_.store->load();
  if (!stored) {
    base::log::error(kTunnelLog, "On-Demand cannot read the configuration: {}", stored.error());
    return;
  }
  // Comes before the check for an empty store, since a removed configuration must also release the
  // block.
  update_block(*stored);
  if (!*stored) return;
  const OnDemandStep step = on_demand_step(**stored, path_);
  if (step == OnDemandStep::Disconnect) {
    if (session_ && is_running(session_->status)) {
      base::log::info(kTunnelLog,
                      "On-Demand stops the tunnel: a disconnect rule matches the network");
      begin_stop(StopReason::None, std::nullopt);
    }
    return;
  }
  // A session that is still stopping also holds the start back; end_session asks again once it is
  // gone.
  if (step != OnDemandStep::Connect || session_) return;
  const auto earliest = pacing_.earliest();
  if (earliest && setup_.clock->now() < *earliest) {
    auto gate = setup_.gate;
    // The alarm decides nothing itself: it runs the whole decision again, with the configuration
    // and the path as they are by then.
    pacing_alarm_ = setup_.clock->start_alarm(*earliest, setup_.executor, [this, gate] {
      gate->post([this] {
        if (!shutting_down_) follow_on_demand();
      });
    });
    return;
  }
  pacing_alarm_ = base::Alarm();
  base::log::info(kTunnelLog, "On-Demand starts the tunnel (pause {} s)", pacing_.pause().count());
  auto started = start(std::nullopt);
  if (!started) base::log::error(kTunnelLog, "On-Demand's start: {}", started.error());
}

// The block is held while On-Demand is armed with "include all networks". Without a usable
// path no rule matches; a block already held then stays until the path says otherwise.
void TunnelController::update_block(const std::optional<TunnelConfiguration>& configuration) {
  if (!setup_.hold_block) return;
  // A configuration without a Connect rule cannot arm the block, whatever the path.
  const bool may_arm = configuration && configuration->include_all_networks &&
                       configuration->enabled && configuration->on_demand_enabled &&
                       std::ranges::any_of(configuration->on_demand_rules, [](const auto& rule) {
                         return rule.action == OnDemandAction::Connect;
                       });
  const bool path_known = path_ && path_->satisfied;
  std::optional<HeldBlock> wanted;
  if (may_arm && path_known && on_demand_armed(*configuration, path_)) {
    wanted = HeldBlock{.local_networks_outside = local_networks_outside(*configuration)};
  } else if (may_arm && !path_known) {
    // Nothing was asked of the holder yet, or the block was released: either way an unknown path
    // changes nothing.
    if (!block_ || !block_->has_value()) return;  // as it is, until a path decides
    // The block stays held, but a save may have changed whether local networks are outside it.
    wanted = HeldBlock{.local_networks_outside = local_networks_outside(*configuration)};
  }
  // The two layers matter on the first pass: block_ is empty, which differs from a wanted "no
  // block", so the holder is called and releases what the last process left. A second pass finds
  // them equal and stops here.
  if (block_ && *block_ == wanted) return;
  set_block(wanted);
}

void TunnelController::set_block(const std::optional<HeldBlock>& block) {
  auto held = setup_.hold_block(setup_.network, block);
  if (!held) {
    // block_ keeps its old value on failure, so the next decision sees the difference and tries
    // again.
    base::log::error(kTunnelLog, "{} the block between sessions: {}",
                     block ? "holding" : "releasing", held.error());
    return;
  }
  base::log::info(kTunnelLog, "{} the block between sessions{}",
                  block ? "holding" : "no longer holding",
                  block && block->local_networks_outside ? " (local networks outside)" : "");
  block_ = block;
}

void TunnelController::shut_down(std::function<void()> done) {
  // Set before the stop, so that the session's end does not let On-Demand start another.
  shutting_down_ = true;
  pacing_alarm_ = base::Alarm();
  // A stop already under way (a user's disconnect) ends as it began.
  if (session_ && session_->status != VpnStatus::Disconnecting) current().ends_with_service = true;
  stop_for_shut_down(std::move(done));
}

}  // namespace qv::netext
