/*
 * Carries a session from a configuration change, a message or a stop request to its end, over
 * state the derived controllers fill in. Configuration changes go to the store first, then to a
 * running session, then to the listeners. A stop moves the session to Disconnecting and waits for
 * either the provider's completion or a deadline, and both arrive at on_stopped with the session's
 * id. That id tells a late callback from one that belongs to the present session.
 */
#include "session_controller.hpp"

#include "qv/base/log.hpp"
#include "reply_once.hpp"

namespace qv::netext {

Result<void, std::string> SessionController::save_configuration(
    const TunnelConfiguration& configuration) {
  // A failed save returns here, so neither the session nor the listeners see a configuration that
  // was not stored.
  auto saved = shared_.store->save(configuration);
  if (!saved) return saved;
  if (session_) session_->set_provider_configuration(configuration.provider_configuration);
  if (!configuration.enabled && session_ && is_running(session_->status)) {
    begin_stop(StopReason::ConfigurationDisabled, std::nullopt);
  }
  // With no session, a first save moves the status from Invalid to Disconnected, and this call
  // reports it.
  publish();
  configuration_changed();
  return {};
}

Result<void, std::string> SessionController::remove_configuration() {
  auto removed = shared_.store->remove();
  if (!removed) return removed;
  if (session_ && is_running(session_->status)) {
    begin_stop(StopReason::ConfigurationRemoved, std::nullopt);
  }
  publish();
  configuration_changed();
  return {};
}

void SessionController::stop() {
  if (!session_ || !is_running(session_->status)) return;
  begin_stop(StopReason::UserInitiated, std::nullopt);
}

void SessionController::begin_stop(StopReason reason, std::optional<ProviderError> error) {
  base::log::info(shared_.log, "stopping {} (reason {})", shared_.what, static_cast<int>(reason));
  session_->stop_error = std::move(error);
  set_status(VpnStatus::Disconnecting);
  // Armed before the provider is asked to stop, so a provider that never completes still has its
  // session ended after stop_timeout, 30 seconds by default.
  session_->deadline = alarm_in(shared_.stop_timeout, [this](std::uint64_t id) { on_stopped(id); });
  const std::uint64_t id = session_->id;
  auto gate = shared_.gate;
  session_->stop_provider(reason, [this, gate, id] { gate->post([this, id] { on_stopped(id); }); });
}

void SessionController::on_stopped(std::uint64_t id) {
  // The deadline and the completion can both get here; the second finds no session, or one with
  // another id.
  if (!is_current(id) || session_->status != VpnStatus::Disconnecting) return;
  // The by-value parameter takes the error out before end_session can destroy the session that
  // holds it.
  end_session(std::move(session_->stop_error));
}

void SessionController::send_message(std::vector<std::uint8_t> data, MessageReply reply) {
  if (!session_ || !is_running(session_->status)) {
    reply(unexpected(std::string(shared_.not_running)));
    return;
  }
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  session_->handle_app_message(
      std::move(data),
      [once](Result<std::optional<std::vector<std::uint8_t>>, std::string> answer) {
        once->send(std::move(answer));
      });
}

StatusReport SessionController::status() const {
  if (session_) return {session_->status, last_error_};
  const VpnStatus idle =
      shared_.store->has_configuration() ? VpnStatus::Disconnected : VpnStatus::Invalid;
  return {idle, last_error_};
}

std::uint64_t SessionController::subscribe(Listener listener) {
  return publisher_.subscribe(std::move(listener));
}

void SessionController::unsubscribe(std::uint64_t id) {
  publisher_.unsubscribe(id);
}

void SessionController::stop_for_shut_down(std::function<void()> done) {
  if (!session_) {
    done();
    return;
  }
  // Stored before the stop begins; a stop already under way is not repeated, and its end serves
  // `done` as well.
  on_idle_ = std::move(done);
  if (session_->status != VpnStatus::Disconnecting) begin_stop(StopReason::None, std::nullopt);
}

bool SessionController::is_current(std::uint64_t id) const {
  return session_ && session_->id == id;
}

void SessionController::set_status(VpnStatus status) {
  session_->status = status;
  publish();
}

void SessionController::publish() {
  publisher_.publish(status(), shared_.status_what);
}

base::Alarm SessionController::alarm_in(std::chrono::seconds delay,
                                        std::function<void(std::uint64_t)> fn) {
  return session_alarm(*shared_.clock, shared_.executor, shared_.gate, session_->id, delay,
                       std::move(fn));
}

}  // namespace qv::netext
