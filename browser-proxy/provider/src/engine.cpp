/*
 * Turns the stored settings, the sign-in and the VPN's state into one proxy policy per pass, with
 * a credential and a renewal time when connected. apply() reads the settings; run() walks the
 * steps in order (counters, token, account and locations, exit, credential, check) and returns at
 * the first that decides the outcome; failed() builds the result when a step goes wrong. healthy_,
 * lastProbe_ and applied_ carry over between passes and decide how much is redone. runtime_
 * collects the state to show and is written to the store as the pass ends.
 */
#include "qv/browser_provider/engine.hpp"

#include <chrono>
#include <utility>

#include "engine_texts.hpp"
#include "qv/base/log.hpp"
#include "qv/browser_core/signal.hpp"
#include "qv/browser_core/validation.hpp"
#include "qv/browser_proxy_core/exit_session.hpp"

namespace qv::browser_provider {

using browser_core::BrowserAPIError;
using browser_core::BrowserFailure;
using browser_core::ConnectionStatus;
using browser_core::Credential;
using browser_core::Millis;
using browser_core::RuntimeState;
using browser_core::Server;
using browser_core::SharedSettings;

namespace {

constexpr Millis kProbeFresh = 60'000;
constexpr Millis kRetryAfter = 30'000;
constexpr double kMaxJitterSeconds = 15;

bool is_unauthorized(const BrowserFailure& failure) {
  const auto* api = std::get_if<BrowserAPIError>(&failure);
  return api && api->kind() == BrowserAPIError::Kind::unauthorized;
}

// Text for the log only: a transport failure gives its raw detail, which the user's message may
// not carry.
std::string technical(const BrowserFailure& failure) {
  if (const auto* transport = std::get_if<browser_core::TransportError>(&failure)) {
    return transport->detail;
  }
  return browser_core::user_message(failure, "");
}

// Every outcome of a pass builds its policy here, so the kill switch and the exclusions go along
// even when the proxy is inactive or unhealthy.
browser_proxy_core::ProxyPolicy policy_of(const SharedSettings& settings, bool active, bool paused,
                                          bool healthy) {
  browser_proxy_core::ProxyPolicy policy;
  policy.active = active;
  policy.paused = paused;
  policy.healthy = healthy;
  policy.killSwitch = settings.preferences.isKillSwitchOn();
  policy.exclusions = settings.preferences.exclusions;
  policy.controlHosts = browser_proxy_core::ProxyPolicy::defaultControlHosts();
  return policy;
}

ConnectionStatus unconnected_status(const SharedSettings& settings) {
  return settings.preferences.isKillSwitchOn() ? ConnectionStatus::blocked
                                               : ConnectionStatus::unprotected;
}

// The selected exit wins only while it is available; otherwise the first available one in list
// order is taken. With "a" and "c" available and "b" selected but not, the result is "a". Nothing
// is returned when no exit is available.
std::optional<Server> choose_exit(const std::vector<Server>& servers,
                                  const std::optional<std::string>& selected) {
  for (const auto& server : servers) {
    if (server.available && selected && server.id == *selected) return server;
  }
  for (const auto& server : servers) {
    if (server.available) return server;
  }
  return std::nullopt;
}

// A request counter acts only when it rose.
bool counter_raised(std::int64_t current, std::int64_t applied) {
  return current > applied;
}

Millis as_millis(std::chrono::system_clock::time_point instant) {
  return std::chrono::duration<double, std::milli>(instant.time_since_epoch()).count();
}

}  // namespace

std::string_view to_text(Trigger trigger) {
  switch (trigger) {
    case Trigger::settings:
      return "settings";
    case Trigger::health:
      return "health";
    case Trigger::renew:
      return "renew";
    case Trigger::network:
      return "network";
    case Trigger::verify:
      return "verify";
    case Trigger::pairPoll:
      return "pairPoll";
  }
  return "unknown";
}

Engine::Engine(EngineSetup setup) : setup_(std::move(setup)) {
  // Reads setup_, not the parameter, which has been moved from. The prover keeps a reference to
  // the wall clock, so that clock must outlive it.
  prover_ = device_key_prover(setup_.identity, *setup_.wall, setup_.random);
  setup_.identity->retainLeaseKeys({});
}

Millis Engine::now() const {
  return setup_.wall->unix_millis();
}

void Engine::writeRuntime() {
  // A failed write leaves the next one to bring the file up to date.
  (void)setup_.store.writeRuntime(runtime_);
}

asio::awaitable<EngineResult> Engine::apply(Trigger trigger, bool vpnActive) {
  const SharedSettings settings = setup_.store.settings();
  // run() holds the settings by reference across its suspensions; they live in this frame until it
  // has finished.
  auto steps = run(trigger, vpnActive, settings);
  EngineResult result = co_await std::move(steps);
  // Replaced only after run() returns, since run() compares the new settings with the previous
  // ones. This happens after a failed pass too, so a raised counter is not acted on twice.
  applied_ = settings;
  appliedOnce_ = true;
  runtime_.appliedRev = settings.rev;
  writeRuntime();
  co_return result;
}

asio::awaitable<EngineResult> Engine::run(Trigger trigger, bool vpnActive,
                                          const SharedSettings& settings) {
  // A counter acts only when raised: a lower one (a settings file read as the defaults, an
  // older copy) is adopted without signing anybody out or starting a sign-in.
  if (appliedOnce_) {
    // Sign-out, cancel, start: in this order, a cancel and a new start that arrive in the same
    // settings drop the old code and then request a fresh one.
    if (counter_raised(settings.logoutSeq, applied_.logoutSeq)) co_await signOut();
    if (counter_raised(settings.pairCancelSeq, applied_.pairCancelSeq)) {
      pairing_.reset();
      runtime_.pairing.reset();
    }
    if (counter_raised(settings.pairSeq, applied_.pairSeq)) co_await startPairing();
  }
  if (trigger == Trigger::pairPoll) co_await pollPairing();

  // Read after the sign-in steps, so a token approved by this pass's poll is used at once and a
  // sign-out leads straight into the branch below.
  const auto token = setup_.identity->token();
  if (!token) {
    co_await setup_.clients.exits->reset();
    healthy_ = false;
    // Starting from an empty state drops the old address, times and status; only the error and the
    // sign-in code survive, as the user still needs them.
    RuntimeState fresh;
    fresh.error = std::move(runtime_.error);
    fresh.pairing = std::move(runtime_.pairing);
    fresh.appRequired = browser_core::AppRoute::signin;
    runtime_ = std::move(fresh);
    co_return EngineResult{policy_of(settings, false, false, false), std::nullopt, std::nullopt};
  }
  runtime_.appRequired.reset();

  // Stored data is enough unless a refresh was asked for or something is missing. A new sign-in
  // clears the stored account, which forces a fetch here.
  const bool reuse = appliedOnce_ && !counter_raised(settings.refreshSeq, applied_.refreshSeq) &&
                     !setup_.store.servers().empty() && setup_.store.account().has_value();
  if (!reuse) {
    auto fetching = refresh(*token);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed(fetched.error(), settings);
  }

  if (!settings.desired) {
    co_await setup_.clients.exits->close();
    healthy_ = false;
    runtime_.status = ConnectionStatus::disconnected;
    runtime_.error.reset();
    runtime_.ip.reset();
    runtime_.connectedAt.reset();
    co_return EngineResult{policy_of(settings, false, false, false), std::nullopt, std::nullopt};
  }

  // An unset override counts as false. healthy_ is left as it was, so a pass after the pause can
  // still count as steady.
  if (vpnActive && !settings.preferences.vpnOverride.value_or(false)) {
    runtime_.status = ConnectionStatus::paused;
    runtime_.error.reset();
    co_return EngineResult{policy_of(settings, true, true, healthy_), std::nullopt, std::nullopt};
  }

  const auto server = choose_exit(setup_.store.servers(), settings.selected);
  if (!server) {
    healthy_ = false;
    runtime_.status = unconnected_status(settings);
    runtime_.error = std::string(kNoExit);
    co_return EngineResult{policy_of(settings, true, false, false), std::nullopt, std::nullopt};
  }

  const std::int64_t mode = settings.preferences.mode();
  // applied_ still holds the previous pass's settings here.
  const bool unchanged =
      applied_.selected == settings.selected && applied_.preferences.mode() == mode;
  // Steady means the same exit choice and mode as last time, and a last attempt that worked. Any
  // failure clears healthy_, so the pass after it is checked in full.
  const bool steady = unchanged && healthy_;
  // Written early because the steps below wait on the network, and the user would otherwise see
  // the old status until they finish.
  if (trigger == Trigger::settings && !steady) {
    runtime_.status = ConnectionStatus::connecting;
    writeRuntime();
    if (setup_.notify_folder)
      browser_core::post(browser_core::Signal::runtime, *setup_.notify_folder);
  }

  const Millis started = now();
  auto& exits = *setup_.clients.exits;
  auto obtaining =
      trigger == Trigger::renew ? exits.renew(*server, mode) : exits.credential(*server, mode);
  auto obtained = co_await std::move(obtaining);
  if (!obtained) co_return failed(obtained.error(), settings);
  Credential credential = std::move(*obtained);

  // A steady pass skips the check while the last one is at most 60,000 ms old: 45 seconds after a
  // check the credential is returned unchecked, 61 seconds after it the exit is checked again. A
  // health or verify trigger, or a raised check counter, checks regardless of age.
  const bool checkDue = !steady || trigger == Trigger::health || trigger == Trigger::verify ||
                        counter_raised(settings.checkSeq, applied_.checkSeq) || !lastProbe_ ||
                        now() - *lastProbe_ > kProbeFresh;
  if (checkDue) {
    auto checking = setup_.clients.probe(*server, credential);
    auto checked = co_await std::move(checking);
    // Only a verify pass gets a second chance: it opens the exit anew and checks once more with
    // the new credential, which then replaces the old one in the result.
    if (!checked && trigger == Trigger::verify) {
      base::log::info("browser_provider", "the check through the exit failed; opening afresh");
      auto opening = exits.open(*server, mode);
      auto fresh = co_await std::move(opening);
      if (!fresh) co_return failed(fresh.error(), settings);
      credential = std::move(*fresh);
      auto rechecking = setup_.clients.probe(*server, credential);
      checked = co_await std::move(rechecking);
    }
    if (!checked) co_return failed(checked.error(), settings);
    lastProbe_ = now();
    runtime_.ip = checked->ip;
    runtime_.latencyMs = checked->latencyMs;
  }

  const Millis connected = now();
  // A steady pass keeps the original connection time; coming back from a pause restarts it,
  // because the status was not connected.
  if (runtime_.status != ConnectionStatus::connected || !steady) runtime_.connectedAt = connected;
  if (!steady) runtime_.connectMs = connected - started;
  healthy_ = true;
  runtime_.status = ConnectionStatus::connected;
  runtime_.error.reset();
  runtime_.mode = mode;
  const double jitter = setup_.random->uniform(0, kMaxJitterSeconds);
  const Millis renewAt =
      as_millis(browser_proxy_core::ExitSession::renewalDate(credential, jitter));
  co_return EngineResult{policy_of(settings, true, false, true), std::move(credential), renewAt};
}

// The account is stored before the locations are asked for, so a failure in the second half leaves
// the new account beside the old list. The token is copied for the first request and moved into
// the last.
asio::awaitable<BrowserResult<void>> Engine::refresh(base::SecureString token) {
  auto& services = *setup_.clients.services;
  auto asking = services.session(token);
  auto account = co_await std::move(asking);
  if (!account) co_return unexpected(std::move(account.error()));
  if (auto written = setup_.store.writeAccount(*account); !written) {
    co_return unexpected(BrowserFailure(std::move(written.error())));
  }
  auto listing = services.servers(std::move(token));
  auto servers = co_await std::move(listing);
  if (!servers) co_return unexpected(std::move(servers.error()));
  if (auto written = setup_.store.writeServers(*servers); !written) {
    co_return unexpected(BrowserFailure(std::move(written.error())));
  }
  co_return BrowserResult<void>{};
}

// Shared end of a failed fetch, credential or check. An unauthorized answer forgets the token and
// the account and sets no retry time, since trying again needs a new sign-in; other failures are
// due again 30,000 ms from now, if the proxy is still wanted. The policy stays active but
// unhealthy while it is wanted.
EngineResult Engine::failed(const BrowserFailure& error, const SharedSettings& settings) {
  healthy_ = false;
  runtime_.ip.reset();
  bool retry = true;
  if (is_unauthorized(error)) {
    (void)setup_.identity->setToken(std::nullopt);
    (void)setup_.store.writeAccount(std::nullopt);
    runtime_.appRequired = browser_core::AppRoute::signin;
    runtime_.error = browser_core::user_message(error, kCheckFailed);
    retry = false;
  } else {
    runtime_.error = browser_core::user_message(error, kCheckFailed);
  }
  base::log::info("browser_provider", "the proxy could not connect: {}", technical(error));
  runtime_.status =
      settings.desired ? unconnected_status(settings) : ConnectionStatus::disconnected;
  std::optional<Millis> renewAt;
  if (retry && settings.desired) renewAt = now() + kRetryAfter;
  return EngineResult{policy_of(settings, settings.desired, false, false), std::nullopt, renewAt};
}

}  // namespace qv::browser_provider
