/*
 * Runs the browser proxy as a service: calls come in from a socket listener, and a provider is
 * started, stopped and messaged in response. Apart from sync calls, requests are posted through
 * the gate to one io_context thread, which owns the session, the status and the last error, so
 * these need no lock. Start and stop completions take the same road and carry the id of their
 * session. A mutex guards just the two flags by which other threads ask for a stop and wait for
 * it.
 */
#include <fmt/core.h>
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bounded_json.hpp"
#include "configuration_store.hpp"
#include "gate.hpp"
#include "qv/base/log.hpp"
#include "qv/netext/proxy_service.hpp"
#include "qv/netext/vpn_status.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kLog = "qv_netext::proxy_service";
// A provider that has not completed its stop within this bound is dropped.
constexpr auto kStopBound = std::chrono::seconds(30);

using Reply = xpc::Listener::Reply;

nlohmann::json ok(nlohmann::json value = nullptr) { return {{"ok", true}, {"value", value}}; }
nlohmann::json failed(std::string_view why) { return {{"ok", false}, {"error", why}}; }
// Bytes that are not valid UTF-8, say in an error text, become the replacement character; the
// default handler would throw.
std::string text(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class ProxyService final : public SystemProxyService {
 public:
  // work_ keeps io_.run() from returning while nothing is queued. io_ is declared before the gate,
  // the guard and the timer because they are built from it.
  ProxyService(ProxyServiceOptions options, ProxyServiceHost host, ConfigurationStore store)
      : options_(std::move(options)),
        host_(std::move(host)),
        store_(std::move(store)),
        gate_(std::make_shared<Gate>(io_.get_executor())),
        work_(io_.get_executor()),
        stop_bound_(io_) {}

  // stop() and wait() let the session end first. Then the sleep watcher and the listener go, as
  // sources of new tasks, and the gate closes before the loop is stopped and its thread joined.
  // Must not run on the service's thread, which would wait for itself.
  ~ProxyService() override {
    stop();
    wait();
    sleep_watcher_.reset();
    listener_.reset();
    gate_->close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void, std::string> run() {
    // Started before the listener opens, so the first request already has a thread to run on. If
    // opening fails, the destructor can still post its stop.
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-proxy-service");
    auto listener = xpc::Listener::open(
        {.socket_path = options_.socket_path, .callers = options_.callers},
        [this](std::uint8_t kind, std::string body, Reply reply) {
          // Sync calls skip the gate and run on the listener's calling thread, so they must not
          // touch the session's state.
          if (kind == proxy_call::kSync) {
            if (!options_.sync) return reply(std::nullopt);
            return options_.sync(std::move(body), std::move(reply));
          }
          gate_->post([this, kind, body = std::move(body), reply = std::move(reply)]() mutable {
            serve(kind, std::move(body), std::move(reply));
          });
        });
    if (!listener) return unexpected(listener.error());
    listener_ = std::move(*listener);
    watch_sleep();
    gate_->post([this] {
      auto stored = store_.load();
      // An enabled configuration is enough to start here; its on-demand rules are not asked.
      if (stored && *stored && (*stored)->enabled) begin_start();
    });
    base::log::info(kLog, "listening on {}", options_.socket_path.string());
    return {};
  }

  void wait() override {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopped_flag_; });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) return;
      stop_requested_ = true;
    }
    // shutting_down_ is set even when a stop is already under way: begin_stop then does nothing,
    // and end_session releases the waiters. If the gate does not take the task, the flag is set
    // right here, or wait() would block for good.
    const bool posted = gate_->post([this] {
      shutting_down_ = true;
      if (!session_) return finish_stop();
      begin_stop(StopReason::None);
    });
    if (!posted) finish_stop();
  }

 private:
  struct Session {
    std::uint64_t id = 0;
    std::shared_ptr<HostedProxyProvider> provider;
  };

  void finish_stop() {
    std::lock_guard lock(mutex_);
    stopped_flag_ = true;
    stopped_.notify_all();
  }

  void watch_sleep() {
    if (!host_.watch_sleep) return;
    auto gate = gate_;
    sleep_watcher_ = host_.watch_sleep(SleepHandlers{
        .will_sleep =
            [gate, this](std::function<void()> done) {
              gate->post([this, done] { will_sleep(done); });
            },
        .did_wake = [gate, this] { gate->post([this] { did_wake(); }); },
    });
  }

  // On the service's thread from here on.

  void serve(std::uint8_t kind, std::string body, Reply reply) {
    // Each branch answers or passes the reply on. Start and stop are answered without waiting for
    // the provider; a client learns the outcome from kStatus.
    switch (kind) {
      case proxy_call::kMessage:
        return send_message(std::move(body), std::move(reply));
      case proxy_call::kSaveConfiguration:
        return reply(text(save(body)));
      case proxy_call::kLoadConfiguration: {
        auto stored = store_.load();
        if (!stored) return reply(text(failed(stored.error())));
        // No stored configuration is a success with a null value, not an error.
        return reply(text(ok(*stored ? configuration_to_json(**stored) : nlohmann::json())));
      }
      case proxy_call::kRemoveConfiguration:
        return reply(text(remove()));
      case proxy_call::kStart: {
        auto started = start_requested();
        return reply(text(started ? ok() : failed(started.error())));
      }
      case proxy_call::kStop:
        if (session_) begin_stop(StopReason::UserInitiated);
        return reply(text(ok()));
      case proxy_call::kStatus:
        return reply(text(ok(status_json())));
      default:
        return reply(std::nullopt);
    }
  }

  nlohmann::json save(std::string_view body) {
    auto json = parse_bounded_json(body);
    if (!json) return failed(fmt::format("the configuration is refused: {}", json.error()));
    auto configuration = configuration_from_json(*json);
    if (!configuration) return failed(configuration.error());
    auto saved = store_.save(*configuration);
    if (!saved) return failed(saved.error());
    // A disabled configuration without a session falls through to the second test, which is false
    // for it. The reply speaks of the save alone.
    if (!configuration->enabled && session_) {
      begin_stop(StopReason::ConfigurationDisabled);
    } else if (proxy_on_demand_armed(*configuration) && !session_ && !shutting_down_) {
      begin_start();
    }
    return ok();
  }

  nlohmann::json remove() {
    auto removed = store_.remove();
    if (!removed) return failed(removed.error());
    if (session_) begin_stop(StopReason::ConfigurationRemoved);
    return ok();
  }

  Result<void, std::string> start_requested() {
    auto stored = store_.load();
    if (!stored) return unexpected(stored.error());
    if (!*stored) return unexpected(std::string("no browser proxy configuration is stored"));
    if (!(*stored)->enabled) {
      return unexpected(std::string("the browser proxy configuration is disabled"));
    }
    if (shutting_down_) return unexpected(std::string("the service is stopping"));
    if (session_) return {};
    return begin_start();
  }

  Result<void, std::string> begin_start() {
    if (!options_.provider) return unexpected(std::string("no browser proxy provider"));
    auto provider = options_.provider();
    if (!provider) return unexpected(std::string("no browser proxy provider"));
    // Reached only with a provider in hand, so a failed attempt leaves the session, status and
    // last error as they were.
    const auto id = next_id_++;
    session_ = Session{.id = id, .provider = provider};
    last_error_.reset();
    status_ = VpnStatus::Connecting;
    base::log::info(kLog, "starting the proxy");
    auto gate = gate_;
    provider->start_proxy([gate, this, id](std::optional<ProviderError> error) {
      gate->post([this, id, error] { started(id, error); });
    });
    return {};
  }

  void started(std::uint64_t id, const std::optional<ProviderError>& error) {
    // A stop asked for while connecting has already set Disconnecting; a late start result must
    // not turn that into Connected.
    if (!session_ || session_->id != id || status_ != VpnStatus::Connecting) return;
    if (error) {
      base::log::warn(kLog, "the proxy did not start: {}", error->message);
      last_error_ = error;
      end_session();
      return;
    }
    status_ = VpnStatus::Connected;
    base::log::info(kLog, "the proxy runs");
  }

  void begin_stop(StopReason reason) {
    if (!session_ || status_ == VpnStatus::Disconnecting) return;
    status_ = VpnStatus::Disconnecting;
    base::log::info(kLog, "stopping the proxy");
    const auto id = session_->id;
    auto gate = gate_;
    // Two ways lead to stopped(): the provider's completion and this timer, whose handler runs on
    // io_'s own thread and so needs no gate. Cancelling gives the handler an error, and one that
    // had already expired is caught by the id: session 1's timer does nothing to session 2.
    stop_bound_.expires_after(kStopBound);
    stop_bound_.async_wait([this, id](asio::error_code error) {
      if (error || !session_ || session_->id != id) return;
      base::log::warn(kLog, "the proxy did not stop in time");
      stopped(id);
    });
    session_->provider->stop_proxy(reason, [gate, this, id] {
      gate->post([this, id] { stopped(id); });
    });
  }

  void stopped(std::uint64_t id) {
    if (!session_ || session_->id != id) return;
    stop_bound_.cancel();
    base::log::info(kLog, "the proxy stopped");
    end_session();
  }

  void end_session() {
    // last_error_ stays, so a failed start can be read from the status until the next start clears
    // it.
    session_.reset();
    status_ = VpnStatus::Disconnected;
    if (shutting_down_) finish_stop();
  }

  void send_message(std::string body, Reply reply) {
    // An empty reply means either that no proxy is connected or that the provider had no data; the
    // client cannot tell them apart.
    if (!session_ || status_ != VpnStatus::Connected) return reply(std::nullopt);
    MessageCompletion completion =
        [reply = std::move(reply)](std::optional<std::vector<std::uint8_t>> data) {
          if (!data) return reply(std::nullopt);
          reply(std::string(data->begin(), data->end()));
        };
    session_->provider->handle_app_message(std::vector<std::uint8_t>(body.begin(), body.end()),
                                           std::move(completion));
  }

  void will_sleep(const std::function<void()>& done) {
    if (!session_ || status_ != VpnStatus::Connected) return done();
    session_->provider->sleep(done);
  }

  void did_wake() {
    if (session_ && status_ == VpnStatus::Connected) session_->provider->wake();
  }

  nlohmann::json status_json() const {
    auto stored = store_.load();
    const bool configured = stored && *stored;
    // Idle, status_ is Disconnected whether or not a configuration is stored, so its absence is
    // told as Invalid. A store that cannot be read counts as empty. While a session lasts its own
    // status wins, even after the configuration was removed.
    StatusReport report{.status = session_ || configured ? status_ : VpnStatus::Invalid,
                        .last_error = last_error_};
    auto json = status_to_json(report);
    json["version"] = options_.version;
    return json;
  }

  ProxyServiceOptions options_;
  ProxyServiceHost host_;
  ConfigurationStore store_;
  asio::io_context io_;
  std::shared_ptr<Gate> gate_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer stop_bound_;
  std::thread thread_;
  std::unique_ptr<xpc::Listener> listener_;
  std::unique_ptr<SleepWatcher> sleep_watcher_;

  std::optional<Session> session_;
  std::uint64_t next_id_ = 1;
  VpnStatus status_ = VpnStatus::Disconnected;
  std::optional<ProviderError> last_error_;
  bool shutting_down_ = false;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_requested_ = false;
  bool stopped_flag_ = false;
};

}  // namespace

// Only the first rule is looked at. Connect on Any with no SSIDs arms it; a first rule tied to one
// SSID does not, even if the second connects everywhere.
bool proxy_on_demand_armed(const TunnelConfiguration& configuration) {
  if (!configuration.enabled || !configuration.on_demand_enabled) return false;
  if (configuration.on_demand_rules.empty()) return false;
  const auto& first = configuration.on_demand_rules.front();
  return first.action == OnDemandAction::Connect &&
         first.interface_type_match == InterfaceTypeMatch::Any && first.ssid_match.empty();
}

Result<std::unique_ptr<SystemProxyService>, std::string> start_system_proxy_service(
    ProxyServiceOptions options, ProxyServiceHost host) {
  auto store = ConfigurationStore::open(options.identity_dir, SystemProxyService::kConfigurationFile);
  if (!store) return unexpected(std::move(store.error()));
  auto service = std::make_unique<ProxyService>(std::move(options), std::move(host),
                                                std::move(*store));
  // On failure the unique_ptr destroys the service, whose destructor ends the thread run() had
  // started.
  auto running = service->run();
  if (!running) return unexpected(std::move(running.error()));
  return service;
}

}  // namespace qv::netext
