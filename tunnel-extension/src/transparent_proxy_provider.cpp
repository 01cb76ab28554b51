/*
 * Decides which app flows go around the tunnel and gives each of those a relay. Rules come from
 * the configuration at start and from app messages later; together with the tunnel's inside ranges
 * they set what the system is asked to intercept. Each intercepted flow is then judged again, and
 * is either declined with false or relayed until its relay reports that it finished. Rules,
 * settings and relays have a lock each. Once the relays have been stopped, no new one is accepted.
 */
#include "qv/tunnel_extension/transparent_proxy_provider.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>

#include "qv/base/log.hpp"
#include "qv/base/utf8.hpp"

namespace qv::tunnel_extension {
namespace {

using netext::NetworkRule;

constexpr std::string_view kLog = "split";

// A missing or non-string value gives nullopt, which SplitRules::read() takes as no rules.
std::optional<std::string> splitText(const nlohmann::json& configuration) {
  if (!configuration.is_object()) return std::nullopt;
  auto it = configuration.find("split");
  if (it == configuration.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Without inside ranges nothing is included, so no flow is intercepted.
netext::ProxyNetworkSettings interceptionSettings(const std::optional<std::vector<Cidr>>& inside,
                                                  const SplitRules& rules) {
  netext::ProxyNetworkSettings settings;
  settings.tunnelRemoteAddress = "127.0.0.1";
  // DNS never reaches the proxy.
  for (const char* any : {"0.0.0.0", "::"}) {
    settings.excludedNetworkRules.push_back(
        NetworkRule{netext::HostEndpoint{any, "53"}, 0, NetworkRule::Protocol::Any});
  }
  if (!inside) return settings;
  // These rules cannot name an app, so with apps chosen all TCP and UDP flows are included and
  // handle_new_flow() sorts them.
  if (!rules.apps.empty()) {
    settings.includedNetworkRules = {NetworkRule{std::nullopt, 0, NetworkRule::Protocol::Tcp},
                                     NetworkRule{std::nullopt, 0, NetworkRule::Protocol::Udp}};
    return settings;
  }
  // Without apps only a range can take a flow, and only a TCP one.
  for (const auto& range : rules.ranges) {
    // A range whose address is no address holds nothing to intercept.
    if (!range.contains(range.address)) continue;
    settings.includedNetworkRules.push_back(NetworkRule{netext::HostEndpoint{range.address, "0"},
                                                        range.prefix, NetworkRule::Protocol::Tcp});
  }
  return settings;
}

// Tells loopback and link-local addresses from others; text that is no address, such as a host
// name, gives false.
bool isLocal(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254);
  }
  // A link-local IPv6 address comes with its interface after a "%".
  const std::string v6 = text.substr(0, text.find('%'));
  if (::inet_pton(AF_INET6, v6.c_str(), bytes.data()) == 1) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    // The mask keeps the top two bits of the second byte, so fe80 to febf match (0xbf & 0xc0 is
    // 0x80) and fec0 does not.
    return bytes == kLoopback || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
  }
  return false;
}

TransparentProxyProvider::TransparentProxyProvider(SplitProxyOptions options,
                                                   std::shared_ptr<netext::ProxySystem> system)
    : options_(std::move(options)), system_(std::move(system)) {}

TransparentProxyProvider::~TransparentProxyProvider() {
  stopRelays();
}

// The flag and the swap share one lock, so a relay is either in the map taken here or refused by
// registerRelay(). The relays are stopped after the lock is released, because their finish action
// takes it too.
void TransparentProxyProvider::stopRelays() {
  std::map<const Relay*, std::shared_ptr<Relay>> running;
  {
    std::lock_guard guard(relaysLock);
    relaysStopped = true;
    running.swap(relays);
  }
  // Each ends on the queue, closing its flow and its connections.
  for (auto& [key, relay] : running) relay->stop();
}

netext::ProxyProviderFactory TransparentProxyProvider::factory(SplitProxyOptions options) {
  return [options = std::move(options)](std::shared_ptr<netext::ProxySystem> system) {
    return std::make_shared<TransparentProxyProvider>(options, std::move(system));
  };
}

// Returns a copy, so a slow signature check does not hold the lock and works on one set of rules
// throughout.
SplitRules TransparentProxyProvider::currentRules() const {
  std::lock_guard guard(rulesLock);
  return rules;
}

void TransparentProxyProvider::replaceRules(SplitRules replacement) {
  std::lock_guard guard(rulesLock);
  rules = std::move(replacement);
}

void TransparentProxyProvider::start_proxy(std::optional<nlohmann::json>,
                                           netext::StartCompletion completion) {
  auto read = SplitRules::read(splitText(system_->provider_configuration()));
  if (!read) base::log::warn(kLog, "split proxy rules refused: {}", read.error());
  // Refused rules do not stop the proxy from starting; it starts with empty ones.
  auto split = read ? std::move(*read) : SplitRules();
  base::log::info(kLog, "split proxy starting (pid {}): {} apps, {} domains, {} ranges", ::getpid(),
                  split.apps.size(), split.domains.size(), split.ranges.size());
  auto settings = interceptionSettings(options_.link->inside(), split);
  replaceRules(std::move(split));
  std::weak_ptr<TransparentProxyProvider> weak = shared_from_this();
  {
    std::lock_guard guard(settingsLock);
    // Recorded before the system is asked, so that updateSettings() can compare with the latest
    // request.
    asked = settings;
    ++askCount;
  }
  system_->set_proxy_network_settings(
      std::move(settings),
      [weak, completion = std::move(completion)](std::optional<netext::ProviderError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          base::log::error(kLog, "split proxy settings refused: {}", error->message);
          self->options_.link->setProxy({});
        } else {
          // The link learns of the proxy only once its settings are accepted.
          self->options_.link->setProxy(self);
          {
            std::lock_guard guard(self->settingsLock);
            // Until this is set, updateSettings() asks for nothing, so no second request overtakes
            // the first.
            self->started = true;
          }
          // The tunnel's ranges may have changed while the settings were applied.
          self->updateSettings();
        }
        completion(std::move(error));
      });
}

// The link lets go first and started is cleared next, so no new settings are asked for while the
// relays stop. The completion does not wait for them: they close later on their queue.
void TransparentProxyProvider::stop_proxy(netext::StopReason reason,
                                          netext::StopCompletion completion) {
  base::log::info(kLog, "split proxy stopping (reason {})", static_cast<int>(reason));
  options_.link->setProxy({});
  {
    std::lock_guard guard(settingsLock);
    started = false;
  }
  stopRelays();
  completion();
}

// Refused rules leave the current ones in place. Data that is not UTF-8 gives no text, which reads
// as empty rules and does replace them.
void TransparentProxyProvider::handle_app_message(
    std::vector<std::uint8_t> data, std::optional<netext::ProxyMessageCompletion> completion) {
  std::optional<std::string> text;
  if (base::is_utf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    text.emplace(data.begin(), data.end());
  }
  auto replacement = SplitRules::read(text);
  if (!replacement) {
    base::log::warn(kLog, "split proxy rules refused: {}", replacement.error());
    if (completion) (*completion)(qv::unexpected(std::move(replacement.error())));
    return;
  }
  base::log::info(kLog, "split proxy rules updated: {} apps, {} domains", replacement->apps.size(),
                  replacement->domains.size());
  replaceRules(std::move(*replacement));
  // Answered once the interception the rules need is in effect, or with why it is not.
  updateSettings(std::move(completion));
}

void TransparentProxyProvider::cancelProxy() {
  system_->cancel_proxy(std::nullopt);
}

void TransparentProxyProvider::insideChanged() {
  updateSettings();
}

// Works out the settings from the current ranges and rules, and asks the system only if they
// differ from the last request or that request was refused. The answer, when there is one, is
// given at once if there is nothing to ask.
void TransparentProxyProvider::updateSettings(
    std::optional<netext::ProxyMessageCompletion> answer) {
  auto settings = interceptionSettings(options_.link->inside(), currentRules());
  // Held across the call to the system, so requests made here go out in the order of their
  // numbers.
  std::lock_guard guard(settingsLock);
  // Settings the system refused are asked for again, not taken as in effect.
  if (!started || (asked == settings && refusedAsk != askCount)) {
    if (answer) (*answer)(std::nullopt);
    return;
  }
  asked = settings;
  const std::uint64_t ask = ++askCount;
  std::weak_ptr<TransparentProxyProvider> weak = shared_from_this();
  system_->set_proxy_network_settings(
      std::move(settings),
      [weak, ask, answer = std::move(answer)](std::optional<netext::ProviderError> error) {
        if (error) {
          base::log::error(kLog, "split proxy settings refused: {}", error->message);
          if (auto self = weak.lock()) self->refusedAsk = ask;
        }
        if (!answer) return;
        if (error) {
          (*answer)(qv::unexpected(std::move(error->message)));
        } else {
          (*answer)(std::nullopt);
        }
      });
}

// False declines the flow. Without inside ranges there is no tunnel to go around, so nothing is
// taken.
bool TransparentProxyProvider::handle_new_flow(std::shared_ptr<netext::AppProxyFlow> flow) {
  const auto inside = options_.link->inside();
  if (!inside) return false;
  if (auto tcp = std::dynamic_pointer_cast<netext::TcpFlow>(flow)) return takeTcp(tcp, *inside);
  if (auto udp = std::dynamic_pointer_cast<netext::UdpFlow>(flow)) return takeUdp(udp, *inside);
  return false;
}

bool TransparentProxyProvider::takeTcp(const std::shared_ptr<netext::TcpFlow>& flow,
                                       const std::vector<Cidr>& inside) {
  const auto endpoint = flow->remoteEndpoint();
  if (!endpoint) return false;
  // The tunnel's own addresses and DNS servers stay in the tunnel.
  const auto& host = endpoint->hostname;
  if (std::ranges::any_of(inside, [&](const Cidr& range) { return range.contains(host); })) {
    return false;
  }
  // Declined even for a chosen app or a matching range.
  if (isLocal(host)) return false;
  // One match is enough: the host's domain, the app, or an address range.
  if (!bypasses(*flow) && !currentRules().matchesAddress(host)) return false;
  auto relay = std::make_shared<TCPRelay>(
      flow, system_->connection(netext::Transport::Tcp, *endpoint), options_.queue, finishAction());
  // Registered before it starts, so that a relay that finishes quickly finds its entry to remove.
  // One refused here has not started its connection.
  if (!registerRelay(relay)) return false;
  relay->start();
  return true;
}

bool TransparentProxyProvider::takeUdp(const std::shared_ptr<netext::UdpFlow>& flow,
                                       const std::vector<Cidr>& inside) {
  // A UDP flow has no single remote endpoint when it starts: only its app can take it.
  if (!bypasses(*flow)) return false;
  auto system = system_;
  // The connect function holds the system rather than this provider, so the relay does not keep
  // the provider alive.
  auto relay = std::make_shared<UDPRelay>(
      flow, inside, options_.queue, *options_.clock,
      [system](netext::Transport transport, const netext::HostEndpoint& endpoint) {
        return system->connection(transport, endpoint);
      },
      finishAction());
  if (!registerRelay(relay)) return false;
  relay->start();
  return true;
}

// The domain is tried first because it is only a text comparison, while the app check may need a
// code signature. Without a verifier no app matches.
bool TransparentProxyProvider::bypasses(const netext::AppProxyFlow& flow) const {
  const auto current = currentRules();
  if (auto host = flow.remoteHostname(); host && current.matchesDomain(*host)) return true;
  auto verifier = system_->code_verifier();
  return verifier && current.matches(flow.metaData(), *verifier);
}

bool TransparentProxyProvider::registerRelay(std::shared_ptr<Relay> relay) {
  std::lock_guard guard(relaysLock);
  if (relaysStopped) return false;
  const Relay* key = relay.get();
  relays.emplace(key, std::move(relay));
  return true;
}

// Holds the provider weakly, since the provider owns the relays that keep this action. After
// stopRelays() has emptied the map it finds nothing to remove.
Relay::Finished TransparentProxyProvider::finishAction() {
  std::weak_ptr<TransparentProxyProvider> weak = shared_from_this();
  return [weak](const Relay* relay) {
    auto self = weak.lock();
    if (!self) return;
    // Keeps the relay alive past the erase: it is still inside its own close() when it calls this.
    std::shared_ptr<Relay> removed;
    {
      std::lock_guard guard(self->relaysLock);
      if (auto it = self->relays.find(relay); it != self->relays.end()) {
        removed = std::move(it->second);
        self->relays.erase(it);
      }
    }
    // The relay ends after this action returns, outside the lock.
    if (removed) asio::post(self->options_.queue, [removed] {});
  };
}

std::size_t TransparentProxyProvider::relayCount() const {
  std::lock_guard guard(relaysLock);
  return relays.size();
}

}  // namespace qv::tunnel_extension
