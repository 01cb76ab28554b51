#pragma once

// The system side of a transparent proxy's network settings on Linux: locally generated TCP
// and UDP that the included rules cover (and no excluded rule, and no socket with one of our
// marks) is marked in nftables' output route hook, a policy rule routes it to lo, and TPROXY
// in prerouting hands it to our transparent listeners. Each intercepted connection (TCP) or
// source socket (UDP) becomes a flow for the provider; a flow the provider declines is relayed
// by the interception itself from a socket with the pass mark, which goes the way the app's
// traffic would have gone (into the tunnel, or blocked). TCP flows count as relays of the uid
// that owns the app's socket until they end (RelayBudget): past that uid's cap, or the total,
// a connection is reset at once; the others are set up in turns by owner.
//
// Threads: apply and clear come one at a time; the handler is called on the interception's
// own thread. Destroying it removes everything it set up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/base/socket_mark.hpp"
#include "qv/netext/proxy_provider.hpp"

namespace qv::netext {

struct InterceptionOptions {
  // The nftables table (family inet) of the interception.
  std::string table = "quorvel_split";
  // The mark of intercepted packets, the policy rule's priority and its routing table.
  std::uint32_t intercept_mark = 0x5158;
  std::uint32_t rule_priority = 0x5140;
  std::uint32_t route_table = 0x5158;
  // Sockets with either mark are never intercepted: the extension's own (around the tunnel)
  // and the relays of declined flows (the normal way).
  std::uint32_t extension_mark = base::kSocketMark;
  std::uint32_t pass_mark = 0x5157;
  // The root-only record of the interception while it is installed ("" records nothing).
  std::filesystem::path state_file;
};

// True: the provider took the flow.
using FlowHandler = std::function<bool(std::shared_ptr<AppProxyFlow>)>;

class Interception {
 public:
  virtual ~Interception() = default;
  // Intercepts what the settings cover; empty included rules intercept nothing.
  virtual Result<void, std::string> apply(const ProxyNetworkSettings& settings) = 0;
  // Intercepts nothing; the listeners and running flows stay.
  virtual void clear() = 0;
};

using InterceptionFactory =
    std::function<Result<std::unique_ptr<Interception>, std::string>(FlowHandler handler)>;

// The nftables TPROXY interception.
Result<std::unique_ptr<Interception>, std::string> make_tproxy_interception(
    InterceptionOptions options, FlowHandler handler);

// Start-up: removes an interception that the record says a process that died left behind.
void restore_interception(const InterceptionOptions& options);

}  // namespace qv::netext
