#pragma once

// The split-tunnel proxy: lets the chosen apps and address ranges bypass the tunnel. It reads
// the split rules from its configuration ("split") and from app messages, takes only while
// the packet tunnel of this process has tunnel settings applied (SplitProxyLink), and relays
// each flow it takes over an outgoing connection of the machine (split_relays.hpp).
//
// Interception costs the machine (a declined flow is relayed by the system), so the proxy
// asks for it only while the tunnel's settings are applied and the rules can match: every TCP
// and UDP flow when apps are chosen, TCP to the ranges when only ranges are; DNS (port 53)
// never.
//
// Threads and locks: the system calls start, stop and app messages on its thread and new
// flows on the interception's; relays run on `queue`. Four locks, never nested and never held
// across a call: the link's, `rulesLock`, `relaysLock` and the verdict cache's; a fifth,
// `settingsLock`, only orders the settings this proxy asks for.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "qv/base/clock.hpp"
#include "qv/netext/proxy_provider.hpp"
#include "qv/tunnel_extension/split_proxy_link.hpp"
#include "qv/tunnel_extension/split_relays.hpp"
#include "qv/tunnel_extension/split_rules.hpp"

namespace qv::tunnel_extension {

struct SplitProxyOptions {
  std::shared_ptr<SplitProxyLink> link;
  // The serial relay queue and the clock of the relays' idle checks; both outlive the proxy.
  asio::any_io_executor queue;
  base::Clock* clock = nullptr;
};

// The interception the proxy asks for, given the tunnel's ranges and the rules.
netext::ProxyNetworkSettings interceptionSettings(const std::optional<std::vector<Cidr>>& inside,
                                                  const SplitRules& rules);

// Whether the address is loopback or link-local (IPv4, or IPv6 with or without its "%"
// interface); names are not.
bool isLocal(std::string_view address);

class TransparentProxyProvider final
    : public netext::TransparentProxyProvider,
      public SplitProxy,
      public std::enable_shared_from_this<TransparentProxyProvider> {
 public:
  TransparentProxyProvider(SplitProxyOptions options, std::shared_ptr<netext::ProxySystem> system);
  // Ends the relays still running.
  ~TransparentProxyProvider() override;

  static netext::ProxyProviderFactory factory(SplitProxyOptions options);

  void start_proxy(std::optional<nlohmann::json> options,
                   netext::StartCompletion completion) override;
  void stop_proxy(netext::StopReason reason, netext::StopCompletion completion) override;
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<netext::ProxyMessageCompletion> completion) override;
  bool handle_new_flow(std::shared_ptr<netext::AppProxyFlow> flow) override;

  void cancelProxy() override;
  void insideChanged() override;

  // The running relays.
  std::size_t relayCount() const;

 private:
  SplitRules currentRules() const;
  void replaceRules(SplitRules rules);
  bool bypasses(const netext::AppProxyFlow& flow) const;
  bool takeTcp(const std::shared_ptr<netext::TcpFlow>& flow, const std::vector<Cidr>& inside);
  bool takeUdp(const std::shared_ptr<netext::UdpFlow>& flow, const std::vector<Cidr>& inside);
  // Keeps the relay running; false once the proxy has stopped (the flow is then declined).
  bool registerRelay(std::shared_ptr<Relay> relay);
  // Takes every running relay out of the registry and ends it; none is registered after.
  void stopRelays();
  Relay::Finished finishAction();
  // Asks for the interception the current rules and ranges need, when it changed or was
  // refused; `answer` learns once it is in effect or refused.
  void updateSettings(std::optional<netext::ProxyMessageCompletion> answer = std::nullopt);

  const SplitProxyOptions options_;
  const std::shared_ptr<netext::ProxySystem> system_;

  mutable std::mutex rulesLock;
  SplitRules rules;

  mutable std::mutex relaysLock;
  std::map<const Relay*, std::shared_ptr<Relay>> relays;
  // Flows still arrive until the system has removed the interception after a stop.
  bool relaysStopped = false;

  std::mutex settingsLock;
  bool started = false;
  std::optional<netext::ProxyNetworkSettings> asked;
  // The asks so far (the first is 1), and the last one the system refused (its completion may
  // come under settingsLock, so it is kept without it).
  std::uint64_t askCount = 0;
  std::atomic<std::uint64_t> refusedAsk{0};
};

}  // namespace qv::tunnel_extension
