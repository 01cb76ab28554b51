#pragma once

// A TCP flow of the interception: the connection that TPROXY handed to our listener, whose
// local address is the app's destination. Every use of its socket runs on the interception's
// loop, and so do its completions; once the loop has ended the socket is gone (FlowLoop).

#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "flow_loop.hpp"
#include "qv/netext/app_proxy.hpp"
#include "qv/netext/relay_budget.hpp"

namespace qv::netext::network {

class TproxyTcpFlow final : public TcpFlow,
                            public FlowLoop::Member,
                            public std::enable_shared_from_this<TproxyTcpFlow> {
 public:
  static constexpr std::size_t kMaxRead = 65536;

  // Made on the loop's thread, which it joins (FlowLoop::add). The slot counts the flow as a
  // relay of its owner while the flow lives.
  static std::shared_ptr<TproxyTcpFlow> make(std::shared_ptr<FlowLoop> loop,
                                             asio::ip::tcp::socket socket, FlowMetaData metaData,
                                             RelayBudget::Slot slot = {});

  TproxyTcpFlow(std::shared_ptr<FlowLoop> loop, asio::ip::tcp::socket socket, FlowMetaData metaData,
                RelayBudget::Slot slot);

  FlowMetaData metaData() const override { return metaData_; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  std::optional<HostEndpoint> remoteEndpoint() const override { return remote_; }
  void open(FlowCompletion completion) override;
  void closeRead(std::optional<NetworkError> error) override;
  void closeWrite(std::optional<NetworkError> error) override;
  void read(ReadCompletion completion) override;
  void write(std::vector<std::uint8_t> data, FlowCompletion completion) override;
  std::optional<base::UniqueFd> duplicateSocket() override;
  void release() override;

  // The flow's socket, for a relay of the interception itself (a declined flow); on the
  // loop's thread, before the loop ends.
  asio::ip::tcp::socket& socket() { return *socket_; }
  RelayBudget::Slot& slot() { return slot_; }

 private:
  // Runs `step` on the loop with this flow kept (dropped once the loop has ended).
  void on_loop(std::function<void(TproxyTcpFlow&)> step);
  void shut_down(asio::socket_base::shutdown_type what, const std::optional<NetworkError>& error);
  // An error ends the connection with a reset, so the app sees the failure.
  void reset();

  const std::shared_ptr<FlowLoop> loop_;
  std::optional<asio::ip::tcp::socket> socket_;
  // The socket's descriptor, read once: relays duplicate it from their own thread, and only
  // they close the socket, after their relay ended, or the loop's end does.
  const int descriptor_;
  FlowMetaData metaData_;
  HostEndpoint remote_;
  RelayBudget::Slot slot_;
};

}  // namespace qv::netext::network
