/*
 * Carries out the VPN operations as coroutines over the system service's client. Each public
 * operation packs its arguments into an op for run_on_main, which runs it on the main strand and
 * cancels it when its waiter gives up. The tunnel's operations share State: load refreshes the
 * known configuration, and the status follower spawned by init writes the status. The strand
 * protects State between suspensions, but operations can interleave at each co_await, so they edit
 * a copy and store it in State only after the service has saved it.
 */
#include "qv/native_vpn/service_native_vpn.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "qv/base/text.hpp"
#include "qv/base/utf8.hpp"
#include "qv/native_vpn/split_cleanup.hpp"
#include "qv/native_vpn/vpn_profile.hpp"
#include "service_state.hpp"
#include "start_options.hpp"

namespace qv::native_vpn {
namespace {

using netext::ServiceFailure;
using netext::TunnelConfiguration;
using netext::VpnStatus;
using nlohmann::json;
using StatePtr = std::shared_ptr<ServiceNativeVpn::State>;
using Signal = std::shared_ptr<asio::cancellation_signal>;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFailed = 1;
constexpr std::int32_t kDenied = 2;
constexpr std::int32_t kNoConfiguration = 3;

// A refusal of the service is the VPN permission refused where the operation can say so;
// elsewhere it is an ordinary failure with the service's text.
std::int32_t start_code(const ServiceFailure& failure) {
  return failure.refused ? kDenied : kFailed;
}

// Leaves the kill switch and On-Demand as they are. The provider configuration is emptied, so a
// start without a profile saves one without settings.
void prepare_tunnel_configuration(TunnelConfiguration& configuration) {
  configuration.provider_configuration = json::object();
  configuration.description = std::string(ServiceNativeVpn::kDescription);
  configuration.enabled = true;
}

asio::awaitable<Result<std::optional<TunnelConfiguration>, ServiceFailure>> load(StatePtr state) {
  auto loaded = co_await state->client.load_configuration();
  // A failed load changes nothing: the configuration and status known so far stay.
  if (loaded) {
    state->current = *loaded;
    // Without a configuration the status is Invalid; with one it is what the service says.
    if (!*loaded) {
      // -1 stands for nothing reported yet, so Invalid goes out again even when it was the last
      // status sent.
      state->last_reported_tunnel = -1;
      state->status = VpnStatus::Invalid;
      state->status_known = true;
    }
    state->report_tunnel_status();
  }
  co_return loaded;
}

// Runs `op` on the main strand; a waiter that gives up cancels it, closing its connection.
template <class Op>
void run_on_main(const StatePtr& state, Completion done, Op op) {
  // Shared by the hook and the coroutine: the unnamed Signal parameter keeps it alive as long as
  // the operation whose cancellation slot belongs to it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  done.on_abandoned([main = state->main, signal] {
    // A waiter can give up on any thread, but a cancellation signal must not be used from several
    // at once, so the emit is posted to the strand.
    asio::post(main, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(
      state->main,
      [](StatePtr state, Completion done, Op op, Signal) -> asio::awaitable<void> {
        // The waiter may give up before the coroutine first runs, when the signal has nothing to
        // cancel yet; this check keeps the operation from starting.
        if (done.abandoned()) co_return;
        co_await op(std::move(state), std::move(done));
      }(state, std::move(done), std::move(op), signal),
      asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

asio::awaitable<void> apply_profile_on_main(StatePtr state, std::optional<std::string> profile,
                                            bool arm, Completion done) {
  auto loaded = co_await load(state);
  if (!loaded) co_return done.complete(kFailed, loaded.error().text);
  if (!*loaded) co_return done.complete(kNoConfiguration);
  const TunnelConfiguration before = **loaded;
  TunnelConfiguration configuration = before;
  prepare_tunnel_configuration(configuration);
  // A missing profile becomes empty text, which is no JSON object, so it fails here before
  // anything is saved.
  auto applied = apply_vpn_profile(configuration, profile.value_or(""), arm);
  if (!applied) co_return done.complete(kFailed, applied.error());
  // Applying the same profile twice saves only once; the second call answers with the same
  // description and leaves the service's configuration untouched.
  if (configuration == before) co_return done.complete(kOk, describe_vpn_profile(configuration));
  auto saved = co_await state->client.save_configuration(configuration);
  if (!saved) co_return done.complete(kFailed, saved.error().text);
  state->current = configuration;
  done.complete(kOk, describe_vpn_profile(configuration));
}

asio::awaitable<void> start_on_main(StatePtr state, std::string options_text,
                                    std::optional<std::string> profile, Completion done) {
  // Checked first, so bad options leave the configuration as it was. Without exceptions a parse
  // error gives a discarded value, which is no object either.
  const json options = json::parse(options_text, nullptr, /*allow_exceptions=*/false);
  if (!options.is_object()) {
    co_return done.complete(kFailed, "the start options are not a JSON object");
  }
  auto loaded = co_await load(state);
  if (!loaded) co_return done.complete(start_code(loaded.error()), loaded.error().text);
  // The first start creates the configuration: where none is saved, a default one is filled in and
  // saved below.
  TunnelConfiguration configuration = loaded->value_or(TunnelConfiguration{});
  prepare_tunnel_configuration(configuration);
  if (profile) {
    auto applied = apply_vpn_profile(configuration, *profile, /*arm=*/false);
    if (!applied) co_return done.complete(kFailed, applied.error());
  }
  // With `arm` false the profile only keeps On-Demand's earlier state, so it is switched off here.
  // A later apply_profile with `arm` can switch it on again.
  configuration.on_demand_enabled = false;
  auto saved = co_await state->client.save_configuration(configuration);
  if (!saved) co_return done.complete(start_code(saved.error()), saved.error().text);
  state->current = configuration;
  state->report_tunnel_status();
  // Only the cleaned options go to the service; the text as given was needed just for the check
  // above.
  std::optional<json> cleaned = clean_start_options(options);
  auto started = co_await state->client.start(std::move(cleaned));
  if (!started) co_return done.complete(start_code(started.error()), started.error().text);
  done.complete(kOk);
}

asio::awaitable<void> stop_on_main(StatePtr state, Completion done) {
  auto loaded = co_await load(state);
  if (!loaded) co_return done.complete(kFailed, loaded.error().text);
  // Without a configuration there is no tunnel to stop, which counts as success.
  if (!*loaded) co_return done.complete(kOk);
  TunnelConfiguration configuration = **loaded;
  // On-Demand goes first, since its rules could bring the tunnel straight back up after the stop.
  // A failed save does not hold up the stop; only the stop's own result decides the answer.
  if (configuration.on_demand_enabled) {
    configuration.on_demand_enabled = false;
    auto saved = co_await state->client.save_configuration(configuration);
    if (saved) state->current = configuration;
  }
  auto stopped = co_await state->client.stop();
  if (!stopped) co_return done.complete(kFailed, stopped.error().text);
  done.complete(kOk);
}

asio::awaitable<void> send_on_main(StatePtr state, std::string message, Completion done) {
  // Looks at the configuration known from the last load or save instead of asking the service
  // again.
  if (!state->current) co_return done.complete(kFailed, "no VPN configuration");
  std::vector<std::uint8_t> bytes(message.begin(), message.end());
  auto reply = co_await state->client.send_message(std::move(bytes));
  if (!reply) co_return done.complete(kFailed, reply.error().text);
  if (!*reply) co_return done.complete(kFailed, "the VPN core is not running");
  std::string text((*reply)->begin(), (*reply)->end());
  // The answer is passed on as text, so bytes that are not UTF-8 are treated like a missing reply.
  if (!base::is_utf8(text)) co_return done.complete(kFailed, "the VPN core is not running");
  done.complete(kOk, std::move(text));
}

// Always answers code 0: a missing configuration, a failed status query and a tunnel without an
// error all give no message.
asio::awaitable<void> last_error_on_main(StatePtr state, Completion done) {
  if (!state->current) co_return done.complete(kOk);
  auto status = co_await state->client.status();
  if (!status || !status->last_error) co_return done.complete(kOk);
  done.complete(kOk, status->last_error->message);
}

asio::awaitable<void> forget_token_on_main(StatePtr state, Completion done) {
  auto loaded = co_await load(state);
  if (!loaded) co_return done.complete(kFailed, loaded.error().text);
  // Nothing was ever configured, so there is no token to forget.
  if (!*loaded) co_return done.complete(kOk);
  // Asks the service instead of using State's status, which changes only when a report or a load
  // comes in.
  auto status = co_await state->client.status();
  if (!status) co_return done.complete(kFailed, status.error().text);
  // The request travels as a start option, so the tunnel has to be down; Connecting or
  // Disconnecting is refused just like Connected.
  if (status->status != VpnStatus::Invalid && status->status != VpnStatus::Disconnected) {
    co_return done.complete(kFailed, "the VPN is still on");
  }
  std::optional<json> options = json{{"forget_token", true}};
  auto started = co_await state->client.start(std::move(options));
  if (!started) co_return done.complete(kFailed, started.error().text);
  done.complete(kOk);
}

// Works on the split-tunnel client alone: the packet tunnel's configuration and status in State
// are neither used nor changed. Without rules the proxy is stopped and disabled but its
// configuration is kept; with rules it is saved first and then, if asked, started or told.
asio::awaitable<void> apply_split_on_main(StatePtr state, std::optional<std::string> rules,
                                          bool start_now, Completion done) {
  auto& client = state->split_client;
  auto loaded = co_await client.load_configuration();
  if (!loaded) co_return done.complete(kFailed, loaded.error().text);
  if (!rules) {
    if (!*loaded) co_return done.complete(kOk);
    // The result is ignored on purpose: a proxy that could not be stopped must still be disabled
    // below.
    auto stopped = co_await client.stop();
    (void)stopped;
    TunnelConfiguration configuration = **loaded;
    // Already disabled, so the save is left out.
    if (!configuration.enabled) co_return done.complete(kOk);
    configuration.enabled = false;
    auto saved = co_await client.save_configuration(configuration);
    if (!saved) co_return done.complete(kFailed, saved.error().text);
    co_return done.complete(kOk);
  }
  TunnelConfiguration configuration = loaded->value_or(TunnelConfiguration{});
  // The rules are saved as one text under "split", not as parsed JSON; a proxy started later finds
  // them there.
  configuration.provider_configuration = json{{"split", *rules}};
  configuration.description = std::string(ServiceNativeVpn::kSplitDescription);
  configuration.enabled = true;
  auto saved = co_await client.save_configuration(configuration);
  // Only a refused save answers 2; a failure of the status query, the message or the start after
  // it answers 1.
  if (!saved) co_return done.complete(start_code(saved.error()), saved.error().text);
  if (!start_now) co_return done.complete(kOk);
  auto status = co_await client.status();
  if (!status) co_return done.complete(kFailed, status.error().text);
  // A running proxy gets the bare rules text as a message and is not restarted. In each other
  // state, Connecting included, it is started and takes the rules from the saved configuration.
  if (status->status == VpnStatus::Connected) {
    auto sent =
        co_await client.send_message(std::vector<std::uint8_t>(rules->begin(), rules->end()));
    if (!sent) co_return done.complete(kFailed, sent.error().text);
    co_return done.complete(kOk);
  }
  auto started = co_await client.start(std::nullopt);
  if (!started) co_return done.complete(kFailed, started.error().text);
  done.complete(kOk);
}

// The service's one split-tunnel configuration, whose provider is the tunnel extension.
class ServiceProxyConfigurations final : public ProxyConfigurations {
 public:
  static constexpr std::string_view kNo1x = "no configuration of 1.x here";

  explicit ServiceProxyConfigurations(netext::AsyncVpnServiceClient& client) : client_(client) {}

  // Gives at most one entry, and it carries the tunnel extension's identifier, never that of 1.x.
  asio::awaitable<Result<std::vector<ProxyConfiguration>, std::string>> load_all() override {
    auto loaded = co_await client_.load_configuration();
    if (!loaded) co_return unexpected(std::move(loaded.error().text));
    std::vector<ProxyConfiguration> list;
    if (*loaded) {
      list.push_back({std::string(kTunnelExtensionIdentifier), (*loaded)->description});
    }
    co_return list;
  }
  // Never asked: the service keeps no configuration of the 1.x extension.
  asio::awaitable<Result<void, std::string>> convert(std::size_t) override {
    co_return unexpected(std::string(kNo1x));
  }
  asio::awaitable<Result<void, std::string>> remove(std::size_t) override {
    co_return unexpected(std::string(kNo1x));
  }

 private:
  netext::AsyncVpnServiceClient& client_;
};

// Where no extension manager is known, no extension is installed to deactivate.
class NoExtensionManager final : public sysext::ExtensionManager {
 public:
  explicit NoExtensionManager(asio::strand<asio::any_io_executor> main) : main_(std::move(main)) {}
  void submit(std::shared_ptr<const sysext::ExtensionRequest> request) override {
    // Posted, so the answer comes on the strand after submit has returned, as from a manager that
    // answers later. The closure keeps the request alive for the delegate's call.
    asio::post(main_, [request] {
      request->delegate->failed(*request,
                                {true, sysext::error_code::kExtensionNotFound, "no extension"});
    });
  }

 private:
  asio::strand<asio::any_io_executor> main_;
};

asio::awaitable<void> cleanup_1x_on_main(StatePtr state,
                                         std::shared_ptr<sysext::ExtensionManager> manager,
                                         Completion done) {
  if (!manager) manager = std::make_shared<NoExtensionManager>(state->main);
  ServiceProxyConfigurations configurations(state->split_client);
  // Both arguments are passed by reference; they live in this coroutine's frame, which lasts until
  // the clean-up has answered.
  auto answer = co_await cleanup_1x(configurations, *manager);
  done.complete(answer.code, std::move(answer.message));
}

asio::awaitable<void> follow_on_main(StatePtr state) {
  // The closure owns State, so it lives as long as the status is followed; follow_stop ends that.
  auto on_report = [state](const netext::StatusReport& report) {
    state->status = report.status;
    state->status_known = true;
    state->report_tunnel_status();
  };
  co_await state->client.follow_status(state->clock, std::move(on_report));
}

asio::awaitable<void> init_on_main(StatePtr state, StatusCallback on_status,
                                   std::shared_ptr<ExtensionActivation> activation) {
  state->on_status = std::move(on_status);
  // Called without a check, so the callback given to init must not be empty.
  state->on_status(2, 0, std::nullopt);
  // The configuration is known before the first status comes, so a request the status
  // lets through finds it.
  auto loaded = co_await load(state);
  (void)loaded;
  // A failed load does not stop init: the status is still followed and the activation still
  // started.
  asio::co_spawn(state->main, follow_on_main(state),
                 asio::bind_cancellation_slot(state->follow_stop.slot(), asio::detached));
  if (activation) activation->start(state->on_status);
}

}  // namespace

void ServiceNativeVpn::State::report_tunnel_status() {
  const auto code = static_cast<std::int32_t>(status);
  // Nothing goes out before the status is known, before init has set the callback, or when the
  // code was the last one sent: a load while Connected does not report Connected again.
  if (!status_known || code == last_reported_tunnel || !on_status) return;
  last_reported_tunnel = code;
  on_status(0, code, std::nullopt);
}

ServiceNativeVpn::ServiceNativeVpn(asio::strand<asio::any_io_executor> main, base::Clock& clock,
                                   std::filesystem::path socket_path, TokenReader read_token)
    : state_(std::make_shared<State>(std::move(main), clock, std::move(socket_path))),
      read_token_(std::move(read_token)) {}

ServiceNativeVpn::~ServiceNativeVpn() {
  // The signal is emitted on the strand that its follower runs on. The closure holds State until
  // then, and operations under way hold it themselves.
  asio::post(state_->main,
             [state = state_] { state->follow_stop.emit(asio::cancellation_type::terminal); });
}

void ServiceNativeVpn::init(StatusCallback on_status) {
  // The activation is copied now, so one set after this call is not started.
  asio::co_spawn(state_->main, init_on_main(state_, std::move(on_status), activation_),
                 asio::detached);
}

void ServiceNativeVpn::apply_profile(std::optional<std::string> profile, bool arm,
                                     Completion done) {
  // The op is a plain function that calls a coroutine taking its arguments by value, so the
  // running operation does not depend on the lambda's captures. The operations below do the same.
  run_on_main(state_, std::move(done),
              [profile = std::move(profile), arm](StatePtr state, Completion done) {
                return apply_profile_on_main(std::move(state), profile, arm, std::move(done));
              });
}

void ServiceNativeVpn::start(std::string options, std::optional<std::string> profile,
                             Completion done) {
  run_on_main(state_, std::move(done),
              [options = std::move(options), profile = std::move(profile)](StatePtr state,
                                                                           Completion done) {
                return start_on_main(std::move(state), options, profile, std::move(done));
              });
}

void ServiceNativeVpn::stop(Completion done) {
  run_on_main(state_, std::move(done), [](StatePtr state, Completion done) {
    return stop_on_main(std::move(state), std::move(done));
  });
}

void ServiceNativeVpn::send(std::string message, Completion done) {
  run_on_main(state_, std::move(done),
              [message = std::move(message)](StatePtr state, Completion done) {
                return send_on_main(std::move(state), message, std::move(done));
              });
}

void ServiceNativeVpn::last_error(Completion done) {
  run_on_main(state_, std::move(done), [](StatePtr state, Completion done) {
    return last_error_on_main(std::move(state), std::move(done));
  });
}

void ServiceNativeVpn::forget_token(Completion done) {
  run_on_main(state_, std::move(done), [](StatePtr state, Completion done) {
    return forget_token_on_main(std::move(state), std::move(done));
  });
}

void ServiceNativeVpn::apply_split_proxy(std::optional<std::string> rules, bool start_now,
                                         Completion done) {
  run_on_main(state_, std::move(done),
              [rules = std::move(rules), start_now](StatePtr state, Completion done) {
                return apply_split_on_main(std::move(state), rules, start_now, std::move(done));
              });
}

void ServiceNativeVpn::cleanup_1x(Completion done) {
  // Read here on the caller's thread, so the operation holds the manager itself and does not need
  // this object later; null leads to NoExtensionManager.
  auto manager = activation_ ? activation_->manager() : nullptr;
  run_on_main(state_, std::move(done),
              [manager = std::move(manager)](StatePtr state, Completion done) {
                return cleanup_1x_on_main(std::move(state), manager, std::move(done));
              });
}

void ServiceNativeVpn::set_activation(std::shared_ptr<ExtensionActivation> activation) {
  activation_ = std::move(activation);
}

void ServiceNativeVpn::extension_retry() {
  if (activation_) activation_->retry();
}

void ServiceNativeVpn::became_active() {
  if (activation_) activation_->became_active();
}

std::optional<std::string> ServiceNativeVpn::token() {
  if (!read_token_) return std::nullopt;
  auto token = read_token_();
  if (!token) return std::nullopt;
  // White space around the token is not part of it: " abc" with a line break after it gives "abc",
  // and a token of white space alone counts as none.
  const auto trimmed = base::trim_white_space(*token);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qv::native_vpn
