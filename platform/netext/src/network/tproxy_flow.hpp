#pragma once

// A TCP flow of the interception: the connection that TPROXY handed to our listener, whose
// local address is the app's destination. Its completions run on the interception's thread.

#include <asio/ip/tcp.hpp>
#include <memory>

#include "qv/netext/app_proxy.hpp"
#include "qv/netext/relay_budget.hpp"

namespace qv::netext::network {

class TproxyTcpFlow final : public TcpFlow, public std::enable_shared_from_this<TproxyTcpFlow> {
 public:
  static constexpr std::size_t kMaxRead = 65536;

  // The slot counts the flow as a relay of its owner while the flow lives.
  TproxyTcpFlow(asio::ip::tcp::socket socket, FlowMetaData metaData, RelayBudget::Slot slot = {});

  FlowMetaData metaData() const override { return metaData_; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  std::optional<HostEndpoint> remoteEndpoint() const override { return remote_; }
  void open(FlowCompletion completion) override;
  void closeRead(std::optional<NetworkError> error) override;
  void closeWrite(std::optional<NetworkError> error) override;
  void read(ReadCompletion completion) override;
  void write(std::vector<std::uint8_t> data, FlowCompletion completion) override;
  std::optional<base::UniqueFd> duplicateSocket() override;

  // The flow's socket, for a relay of the interception itself (a declined flow).
  asio::ip::tcp::socket& socket() { return socket_; }
  RelayBudget::Slot& slot() { return slot_; }

 private:
  // An error ends the connection with a reset, so the app sees the failure.
  void reset();

  asio::ip::tcp::socket socket_;
  // The socket's descriptor, read once: relays duplicate it from their own thread, and only
  // they close the socket, after their relay ended.
  const int descriptor_;
  FlowMetaData metaData_;
  HostEndpoint remote_;
  RelayBudget::Slot slot_;
};

}  // namespace qv::netext::network
