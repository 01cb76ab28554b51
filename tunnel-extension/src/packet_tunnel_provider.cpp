/*
 * Passes the system's calls (start, stop, app message, sleep, wake) to the core's function table,
 * and turns the core's callbacks into calls on the system. A start is asynchronous: start_tunnel
 * parks the completion in pendingStart, and whichever of applySettings, coreStopped and
 * stop_tunnel takes it first settles that start, the last by dropping it. The provider's lock
 * guards pendingStart, while the host's processLock guards the link from the host to the current
 * provider. Calls go to the core only once startCore has succeeded or core_running says so.
 */
#include "qv/tunnel_extension/packet_tunnel_provider.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/base/log.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/tunnel_extension/suite_defaults.hpp"
#include "qv/tunnel_extension/tunnel_settings.hpp"

namespace qv::tunnel_extension {
namespace {

// Carries a reply completion through the core's flat interface as the reply context; the
// core calls the reply function exactly once per message, which frees it.
struct Box {
  // Empty when the app wants no reply; the core still gets a box, and the reply then only frees
  // it.
  std::optional<netext::MessageCompletion> value;
};

// Takes ownership of the box on entry, so each return path frees it and the context is dead
// afterwards. A null reply becomes nullopt, while an empty text becomes an empty vector.
void reply_to_app(void* context, const char* reply) {
  std::unique_ptr<Box> box(static_cast<Box*>(context));
  if (!box->value) return;
  if (reply == nullptr) {
    (*box->value)(std::nullopt);
    return;
  }
  const std::string_view text(reply);
  (*box->value)(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// What the system's settings completion leaves for the waiting apply: it may come late,
// after the waiter gave up, and then only fills this.
struct SettingsAnswer {
  std::mutex mutex;
  std::condition_variable done;
  // Set under the mutex before the notify, so an answer that arrives before the wait begins is
  // still seen.
  bool answered = false;
  std::optional<netext::ProviderError> error;
};

// An empty object counts as no options at all.
bool has_keys(const std::optional<nlohmann::json>& options) {
  return options && options->is_object() && !options->empty();
}

// Overwrites the sign-in token that a start options document carries, once it is handed on.
void wipe_token(nlohmann::json& options) {
  if (!options.is_object()) return;
  const auto connect = options.find("connect");
  if (connect == options.end() || !connect->is_object()) return;
  const auto token = connect->find("token");
  if (token != connect->end() && token->is_string()) {
    // A reference into the document, since wiping a copy would leave the original text in memory.
    auto& text = token->get_ref<std::string&>();
    base::wipe(text.data(), text.size());
  }
}

// Lists the top-level names without their values, so the log shows what was asked for but not the
// token: options with "start_id" and "connect" give "connect,start_id".
std::string sorted_keys(const std::optional<nlohmann::json>& options) {
  if (!has_keys(options)) return "";
  std::vector<std::string> keys;
  for (const auto& [key, value] : options->items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const auto& key : keys) {
    if (!joined.empty()) joined += ',';
    joined += key;
  }
  return joined;
}

int core_stop_reason(netext::StopReason reason) {
  switch (reason) {
    case netext::StopReason::UserInitiated:
      return 0;
    case netext::StopReason::ProviderFailed:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<ProviderHost> host,
                                           std::shared_ptr<netext::TunnelSystem> system)
    : host_(std::move(host)), system_(std::move(system)), stopQueue("tunnel.stop") {}

// Either calls the completion at once with an error (a sign-out, or a core that does not start) or
// leaves it in pendingStart for a later callback.
void PacketTunnelProvider::start_tunnel(std::optional<nlohmann::json> options,
                                        netext::StartCompletion completion) {
  const bool appStart = isAppStart(options);
  base::log::info(kProviderLog, "startTunnel (by the {}; options: {}; pid {})",
                  appStart ? "app" : "system", sorted_keys(options), ::getpid());
  {
    // Has to precede any callback of the core: the host finds the provider through this pointer,
    // and an apply request without one gets -1. The pointer is weak, so the host does not keep an
    // ended provider alive.
    std::lock_guard guard(host_->processLock);
    host_->currentProvider = weak_from_this();
  }
  if (has_keys(options)) {
    // A sign-out arrives as a start that is meant to fail: the key's presence is enough, whatever
    // its value, and the core is not touched.
    if (options->contains("forget_token")) {
      host_->token_.remove();
      completion(error("Signed out"));
      return;
    }
    const auto connect = options->find("connect");
    if (connect != options->end() && connect->is_object()) {
      const auto token = connect->find("token");
      if (token != connect->end() && token->is_string()) {
        // The core fetches the token through the host's read_token_callback, so it is stored
        // before the core is told to start the tunnel.
        host_->token_.store(token->get_ref<const std::string&>());
      }
    }
  }
  if (!host_->startCore()) {
    completion(error("The VPN core could not start"));
    return;
  }
  {
    // Parked before the core's start_tunnel is called, because the core may apply settings or
    // report a stop before that call returns.
    std::lock_guard guard(lock);
    pendingStart = std::move(completion);
  }
  host_->startPathMonitor();

  // Options of a start that is not the app's are not forwarded; the core then gets at most the
  // settings.
  nlohmann::json forwarded = appStart ? *options : nlohmann::json::object();
  const auto settings = appSettings();
  // Goes in as a string holding the settings text, not as a nested object, and replaces a
  // "settings" key the options may carry.
  if (settings) forwarded["settings"] = *settings;
  base::log::info(kProviderLog, "the app's settings: {}", settings ? "given" : "none");
  // The core reads the text before it returns; no copy of the token outlives the hand-over.
  std::string text = json(forwarded);
  host_->options_.core.start_tunnel(text.c_str());
  base::wipe(text.data(), text.size());
  wipe_token(forwarded);
  if (options) wipe_token(*options);
}

// Has a side effect, so call it once per start: a matching start_id is used up. With "a1" stored,
// options carrying "a1" return true the first time; the same options again find nothing stored and
// return false. Without a string start_id, the "connect" key alone decides.
bool PacketTunnelProvider::isAppStart(const std::optional<nlohmann::json>& options) const {
  if (!has_keys(options) || !options->contains("connect")) return false;
  const auto start_id = options->find("start_id");
  if (start_id != options->end() && start_id->is_string()) {
    const auto& appGroup = host_->options_.appGroup;
    const auto defaults = SuiteDefaults::open(host_->options_.app_groups_root / appGroup, appGroup);
    if (!defaults) return false;
    const auto stored = defaults->stringForKey("QVStartID");
    if (!stored || *stored != start_id->get_ref<const std::string&>()) return false;
    defaults->removeObjectForKey("QVStartID");
  }
  return true;
}

std::optional<std::string> PacketTunnelProvider::appSettings() const {
  const auto configuration = system_->provider_configuration();
  if (!configuration.is_object()) return std::nullopt;
  const auto settings = configuration.find("settings");
  if (settings == configuration.end() || !settings->is_string()) return std::nullopt;
  return settings->get<std::string>();
}

std::string PacketTunnelProvider::json(const nlohmann::json& dictionary) {
  if (!dictionary.is_object()) return "{}";
  try {
    return dictionary.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";  // texts that are not UTF-8
  }
}

// Stops path reports first, then tells the split proxy, then drops a start still waiting, and only
// then stops the core.
void PacketTunnelProvider::stop_tunnel(netext::StopReason reason,
                                       netext::StopCompletion completion) {
  base::log::info(kProviderLog, "stopTunnel (reason {})", static_cast<int>(reason));
  host_->cancel_path_monitor();
  host_->options_.split_link->tunnelEnded(reason == netext::StopReason::UserInitiated);
  take_pending_start();  // dropped uncalled
  if (!host_->core_running()) {
    completion();
    return;
  }
  // This call returns at once; the stop and the completion run on the queue. The task captures the
  // function and the number by value and nothing of the provider, so it does not depend on the
  // provider still existing.
  stopQueue.post([stop = host_->options_.core.stop_tunnel, number = core_stop_reason(reason),
                  completion = std::move(completion)] {
    stop(number);
    // What the session freed goes back to the system while the service idles disconnected.
    malloc_trim(0);
    // Called after the core's stop has returned, so the system does not hear of the end too early.
    completion();
  });
}

void PacketTunnelProvider::handle_app_message(std::vector<std::uint8_t> data,
                                              std::optional<netext::MessageCompletion> completion) {
  if (!host_->core_running()) {
    if (completion) (*completion)(std::nullopt);
    return;
  }
  // Ownership passes to the core at release() and comes back in reply_to_app. The message bytes,
  // by contrast, live only until this function returns.
  auto box = std::make_unique<Box>(Box{std::move(completion)});
  host_->options_.core.app_message(data.data(), data.size(), box.release(), &reply_to_app);
}

void PacketTunnelProvider::sleep(std::function<void()> completion) {
  if (host_->core_running()) host_->options_.core.sleep();
  completion();
}

void PacketTunnelProvider::wake() {
  if (host_->core_running()) host_->options_.core.wake();
}

// Blocks the calling thread until the system answers or settingsTimeout passes. Returns the
// tunnel's descriptor, or -1 on any failure; a failure leaves pendingStart in place, for
// coreStopped or stop_tunnel to settle.
std::int32_t PacketTunnelProvider::applySettings(const std::string& text) {
  auto settings = decodeTunnelSettings(text);
  if (!settings) {
    base::log::error(kProviderLog, "bad network settings from the core: {}", settings.error());
    return -1;
  }
  auto network = networkSettings(*settings);
  base::log::info(kProviderLog, "applying {} settings", settings->mode);

  // Shared with the completion, so an answer that comes after the timeout writes to memory that
  // still exists.
  auto answer = std::make_shared<SettingsAnswer>();
  system_->set_tunnel_network_settings(std::move(network),
                                       [answer](std::optional<netext::ProviderError> refused) {
                                         {
                                           std::lock_guard guard(answer->mutex);
                                           answer->answered = true;
                                           answer->error = std::move(refused);
                                         }
                                         answer->done.notify_all();
                                       });
  std::optional<netext::ProviderError> refused;
  {
    std::unique_lock guard(answer->mutex);
    if (!answer->done.wait_for(guard, host_->options_.settingsTimeout,
                               [&] { return answer->answered; })) {
      guard.unlock();
      base::log::error(kProviderLog, "the system did not apply the network settings in time");
      return -1;
    }
    refused = answer->error;
  }
  if (refused) {
    base::log::error(kProviderLog, "network settings refused: {}", refused->message);
    return -1;
  }
  // The system's answer carries only an error or nothing, so the descriptor has to be looked up
  // once the settings are accepted.
  const std::int32_t fd = host_->options_.find_tun();
  if (fd < 0) {
    base::log::error(kProviderLog, "no utun descriptor found");
    return -1;
  }
  // Comes before the completion, so the split proxy has the inside ranges by the time the start is
  // reported as done.
  host_->options_.split_link->tunnelApplied(*settings);
  // Only the first successful apply finds a start to complete; later ones in the same session just
  // return the descriptor.
  if (auto pending = take_pending_start()) (*pending)(std::nullopt);
  return fd;
}

void PacketTunnelProvider::coreStopped(std::optional<std::string> reason) {
  base::log::info(kProviderLog, "the core ended the VPN: {}", reason.value_or("the user"));
  host_->cancel_path_monitor();
  // Passes true even when the core gives a reason, so the split proxy is cancelled and not merely
  // told that the ranges changed.
  host_->options_.split_link->tunnelEnded(true);
  if (auto pending = take_pending_start()) {
    (*pending)(error(reason.value_or("The VPN was turned off")));
    // A start that never completed ends through its own completion; cancel_tunnel is for a tunnel
    // already reported as started.
    return;
  }
  system_->cancel_tunnel(reason ? std::optional(error(*reason)) : std::nullopt);
}

void PacketTunnelProvider::coreStateChanged(const std::string& payload) {
  // The false argument turns off exceptions: broken text gives a discarded value, which the object
  // check then rejects.
  const auto event = nlohmann::json::parse(payload, nullptr, false);
  if (!event.is_object()) return;
  const auto state = event.find("state");
  if (state == event.end() || !state->is_object()) return;
  const auto type = state->find("type");
  if (type == state->end() || !type->is_string()) return;
  {
    std::lock_guard guard(lock);
    // Until the start is settled its completion reports the outcome, so reasserting stays
    // untouched.
    if (pendingStart) return;
  }
  const auto& name = type->get_ref<const std::string&>();
  if (name == "connecting" || name == "reconnecting" || name == "blocked") {
    // Checked first so that a run such as connecting, reconnecting, blocked sets the flag once.
    // State names not listed here change nothing.
    if (!system_->reasserting()) system_->set_reasserting(true);
  } else if (name == "connected") {
    if (system_->reasserting()) system_->set_reasserting(false);
  }
}

netext::ProviderError PacketTunnelProvider::error(std::string message) const {
  return {.domain = host_->options_.identifier, .code = 1, .message = std::move(message)};
}

// Empties the slot under the lock, so a stop racing an apply cannot settle the same start twice.
// Callers run the completion after the lock is released.
std::optional<netext::StartCompletion> PacketTunnelProvider::take_pending_start() {
  std::lock_guard guard(lock);
  return std::exchange(pendingStart, std::nullopt);
}

}  // namespace qv::tunnel_extension
