/*
 * Runs the split proxy's sessions, one at a time. start builds a SessionSystem, a provider and an
 * interception, makes them the current session and calls the provider; on_started, on_cancel or
 * the start alarm then move it on, and end_session takes it apart. The provider's callbacks are
 * posted through the gate with the session's id, and one whose session is no longer current is
 * dropped. SessionSystem is the side the provider calls into, and a mutex guards its changing
 * state.
 */
#include "proxy_controller.hpp"

#include <mutex>

#include "qv/base/log.hpp"
#include "qv/netext/outgoing_connection.hpp"
#include "qv/netext/vpn_status.hpp"
#include "status_publisher.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kProxyLog = "qv_netext::split";
constexpr const char* kErrorDomain = "Quorvel.ProxyNetwork";

}  // namespace

// What the provider of one session may ask. Thread-safe; once the session has ended every
// call does nothing, and the interception is gone.
class ProxyController::SessionSystem final : public ProxySystem {
 public:
  SessionSystem(nlohmann::json provider_configuration, std::shared_ptr<CodeVerifier> verifier,
                std::uint32_t mark, std::function<void(std::optional<ProviderError>)> cancel)
      : configuration_(std::move(provider_configuration)),
        verifier_(std::move(verifier)),
        mark_(mark),
        cancel_(std::move(cancel)) {}

  void attach(std::unique_ptr<Interception> interception) {
    std::lock_guard guard(mutex_);
    interception_ = std::move(interception);
  }

  // Removes the interception; nothing reaches the provider after this returns.
  void end() {
    // Declared outside the locked block so that the interception is destroyed after the mutex is
    // released, and its teardown cannot deadlock with a provider call that needs the same mutex.
    std::unique_ptr<Interception> interception;
    {
      std::lock_guard guard(mutex_);
      ended_ = true;
      interception = std::move(interception_);
    }
  }

  void set_proxy_network_settings(std::optional<ProxyNetworkSettings> settings,
                                  SettingsCompletion completion) override {
    std::optional<ProviderError> error;
    {
      std::lock_guard guard(mutex_);
      // The lock stays held through apply and clear below, so end cannot take the interception
      // away halfway through a change.
      if (ended_ || !interception_) return;
      if (settings) {
        auto applied = interception_->apply(*settings);
        if (!applied) error = ProviderError{kErrorDomain, 1, std::move(applied.error())};
      } else {
        interception_->clear();
      }
    }
    // Called without the lock, so the completion may call back into this object.
    if (completion) completion(std::move(error));
  }

  void cancel_proxy(std::optional<ProviderError> error) override {
    {
      std::lock_guard guard(mutex_);
      if (ended_) return;
    }
    // Set once in the constructor, so it needs no lock, and the callback is free to use this
    // object.
    cancel_(std::move(error));
  }

  nlohmann::json provider_configuration() const override {
    std::lock_guard guard(mutex_);
    return configuration_;
  }
  void set_provider_configuration(nlohmann::json configuration) {
    std::lock_guard guard(mutex_);
    configuration_ = std::move(configuration);
  }

  std::shared_ptr<OutgoingConnection> connection(Transport transport,
                                                 const HostEndpoint& endpoint) override {
    return make_outgoing_connection(transport, endpoint, mark_);
  }

  std::shared_ptr<CodeVerifier> code_verifier() override { return verifier_; }

 private:
  mutable std::mutex mutex_;
  nlohmann::json configuration_;
  std::shared_ptr<CodeVerifier> verifier_;
  std::uint32_t mark_;
  std::function<void(std::optional<ProviderError>)> cancel_;
  std::unique_ptr<Interception> interception_;
  bool ended_ = false;
};

struct ProxyController::ProxySession final : SessionController::Session {
  void set_provider_configuration(nlohmann::json configuration) override {
    system->set_provider_configuration(std::move(configuration));
  }
  void stop_provider(StopReason reason, StopCompletion completion) override {
    // The copy keeps the provider alive through the call even if the session ends meanwhile and
    // resets its own pointer.
    auto held = provider;
    held->stop_proxy(reason, std::move(completion));
  }
  void handle_app_message(std::vector<std::uint8_t> data, MessageReply reply) override {
    auto held = provider;
    held->handle_app_message(std::move(data), ProxyMessageCompletion(std::move(reply)));
  }

  std::shared_ptr<SessionSystem> system;
  std::shared_ptr<TransparentProxyProvider> provider;
};

// The base is initialised before setup_, so Shared takes its copies from `setup` before it is
// moved away.
ProxyController::ProxyController(Setup setup)
    : SessionController(Shared{.executor = setup.executor,
                               .gate = setup.gate,
                               .clock = setup.clock,
                               .store = setup.store,
                               .stop_timeout = setup.stop_timeout,
                               .log = kProxyLog,
                               .what = "the split proxy",
                               .status_what = "split proxy ",
                               .not_running = "the split proxy is not running"}),
      setup_(std::move(setup)) {
  publisher_.seed(status());
}

ProxyController::~ProxyController() {
  publisher_.clear();
  // A session still open here is ended directly, without stop_proxy.
  if (session_) end_session(std::nullopt);
}

ProxyController::ProxySession& ProxyController::current() const {
  // Needs a session: session_ must not be null. The cast holds because start is what fills
  // session_, with a ProxySession.
  return static_cast<ProxySession&>(*session_);
}

// The stored configuration is checked first, so a disabled one is an error even while a session
// runs. A start during a running session succeeds, changes nothing and ignores `options`; during a
// stop it fails.
Result<void, std::string> ProxyController::start(std::optional<nlohmann::json> options) {
  auto stored = setup_.store->load();
  if (!stored) return unexpected(stored.error());
  if (!*stored) return unexpected(std::string("no split proxy configuration"));
  if (!(*stored)->enabled)
    return unexpected(std::string("the split proxy configuration is disabled"));
  if (session_) {
    if (session_->status == VpnStatus::Disconnecting) {
      return unexpected(std::string("the split proxy is still stopping"));
    }
    return {};  // already running
  }
  auto session = std::make_unique<ProxySession>();
  session->id = next_session_id_++;
  const std::uint64_t id = session->id;
  auto gate = setup_.gate;
  // Until session_ is set further down, an early return just destroys the half-made session and
  // leaves the published status as it was.
  session->system = std::make_shared<SessionSystem>(
      (*stored)->provider_configuration, setup_.verifier, setup_.socket_mark,
      [this, gate, id](std::optional<ProviderError> error) {
        gate->post([this, id, error = std::move(error)] { on_cancel(id, error); });
      });
  session->provider = setup_.make_provider(session->system);
  if (!session->provider)
    return unexpected(std::string("the split proxy provider could not be made"));
  // Held weakly to avoid a cycle: the provider is given the system, the system owns the
  // interception, and the interception keeps this handler. Once the provider is gone the handler
  // answers false.
  std::weak_ptr<TransparentProxyProvider> weak = session->provider;
  auto interception = setup_.make_interception([weak](std::shared_ptr<AppProxyFlow> flow) {
    auto provider = weak.lock();
    return provider && provider->handle_new_flow(std::move(flow));
  });
  if (!interception) {
    base::log::error(kProxyLog, "the interception could not be set up: {}", interception.error());
    return unexpected("the interception could not be set up: " + interception.error());
  }
  // Must come before start_proxy: without an interception, set_proxy_network_settings returns
  // without applying anything.
  session->system->attach(std::move(*interception));
  session_ = std::move(session);
  last_error_.reset();
  set_status(VpnStatus::Connecting);
  session_->deadline = alarm_in(setup_.start_timeout, [this](std::uint64_t id) {
    if (!is_current(id) || session_->status != VpnStatus::Connecting) return;
    begin_stop(StopReason::ProviderFailed,
               ProviderError{"Quorvel.SystemVpn", 1, "the split proxy did not start in time"});
  });
  base::log::info(kProxyLog, "starting the split proxy (session {})", id);
  // Called last, with the session current and its status Connecting, since on_started drops a
  // completion that finds anything else. The copy keeps the provider alive through the call.
  auto provider = current().provider;
  provider->start_proxy(std::move(options), [this, gate, id](std::optional<ProviderError> error) {
    gate->post([this, id, error = std::move(error)] { on_started(id, error); });
  });
  return {};
}

void ProxyController::on_started(std::uint64_t id, std::optional<ProviderError> error) {
  // A completion that comes after the start limit finds the session stopping and is ignored.
  if (!is_current(id) || session_->status != VpnStatus::Connecting) return;
  if (error) {
    base::log::info(kProxyLog, "the split proxy did not start: {}", error->message);
    end_session(std::move(error));
    return;
  }
  // The start limit no longer applies; its handler would also do nothing once the status has left
  // Connecting.
  session_->deadline = base::Alarm();
  set_status(VpnStatus::Connected);
}

void ProxyController::on_cancel(std::uint64_t id, std::optional<ProviderError> error) {
  if (!is_current(id) || !is_running(session_->status)) return;
  begin_stop(error ? StopReason::ProviderFailed : StopReason::None, std::move(error));
}

void ProxyController::end_session(std::optional<ProviderError> error) {
  // Moved out first, so that publish and on_idle_ below already see no session, while `ended`
  // keeps the object alive to the end of this method.
  auto ended = std::move(session_);
  auto& session = static_cast<ProxySession&>(*ended);
  session.deadline = base::Alarm();
  // The interception goes before the provider is released, so no flow is on its way to a provider
  // being destroyed.
  session.system->end();
  session.provider.reset();
  last_error_ = std::move(error);
  publish();
  base::log::info(kProxyLog, "the split proxy ended (session {})", session.id);
  // Emptied before the call, so the callback runs once and may itself set a new one.
  if (on_idle_) std::exchange(on_idle_, nullptr)();
}

}  // namespace qv::netext
