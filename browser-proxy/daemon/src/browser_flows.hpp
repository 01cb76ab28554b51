#pragma once

// The browser's redirected connections as the provider sees them: the table's rules for a
// policy, a connection as an app-proxy TCP flow, and the direct connection of a flow the proxy
// declines.

#include <asio/ip/tcp.hpp>
#include <memory>

#include "qv/browser_proxy_core/flow_decision.hpp"
#include "qv/netext/app_proxy.hpp"
#include "qv/netext/browser_interception.hpp"

namespace qv::browser_daemon {

// TCP is redirected while the protection is active and not paused; UDP is rejected when the
// policy drops the browser's UDP to an address that is not local.
netext::BrowserRules browser_rules(const browser_proxy_core::ProxyPolicy& policy);

// A redirected connection: its remote endpoint is where the browser sent it, its metadata the
// process behind it. Completions run on the socket's executor.
class RedirectedTcpFlow final : public netext::TcpFlow,
                                public std::enable_shared_from_this<RedirectedTcpFlow> {
 public:
  static constexpr std::size_t kMaxRead = 65536;

  explicit RedirectedTcpFlow(netext::RedirectedFlow flow);

  netext::FlowMetaData metaData() const override { return metaData_; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  std::optional<netext::HostEndpoint> remoteEndpoint() const override;
  void open(netext::FlowCompletion completion) override;
  void closeRead(std::optional<netext::NetworkError> error) override;
  void closeWrite(std::optional<netext::NetworkError> error) override;
  void read(ReadCompletion completion) override;
  void write(std::vector<std::uint8_t> data, netext::FlowCompletion completion) override;
  std::optional<base::UniqueFd> duplicateSocket() override;

  const asio::ip::tcp::endpoint& destination() const { return destination_; }
  // The socket itself, for the direct connection of a declined flow.
  asio::ip::tcp::socket takeSocket() { return std::move(socket_); }

 private:
  void reset();

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint destination_;
  netext::FlowMetaData metaData_;
};

// Connects a declined flow straight to `destination` (within 10 s) and relays both ways inside
// the kernel until both sides have ended; a failure resets the flow. Runs on the flow socket's
// executor and keeps itself alive until done.
void connect_directly(asio::ip::tcp::socket flow, asio::ip::tcp::endpoint destination);

}  // namespace qv::browser_daemon
