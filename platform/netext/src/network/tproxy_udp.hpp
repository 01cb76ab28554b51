#pragma once

// UDP of the interception: one transparent socket that TPROXY hands every intercepted datagram
// to, with its original destination (IP_RECVORIGDSTADDR). Datagrams from one app socket (its
// source address and port) form one flow. Replies reach the app from a transparent socket
// bound to the endpoint they stand for, so the app sees them come from there.
//
// Threads: everything runs on the loop given; completions of the flows too. The flows are the
// loop's members: once it has ended they hold no socket (FlowLoop).

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "flow_loop.hpp"
#include "qv/base/result.hpp"
#include "qv/netext/interception.hpp"

namespace qv::netext::network {

// Sends `data` to `to` from a transparent socket bound to `from` (kept per `from` by the
// caller), so the datagram carries `from` as its source.
class ReplySockets {
 public:
  ReplySockets(asio::any_io_executor executor, std::uint32_t mark)
      : executor_(std::move(executor)), mark_(mark) {}
  void send(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
            const std::vector<std::uint8_t>& data);

 private:
  asio::any_io_executor executor_;
  std::uint32_t mark_;
  std::map<asio::ip::udp::endpoint, std::unique_ptr<asio::ip::udp::socket>> sockets_;
};

class UdpInterception {
 public:
  // Idle flows that the provider declined end after this long without a datagram.
  static constexpr auto kPassIdle = std::chrono::seconds(60);

  UdpInterception(std::shared_ptr<FlowLoop> loop, FlowHandler handler, std::uint32_t pass_mark);
  ~UdpInterception();

  // Binds the transparent socket on loopback; its port.
  Result<std::uint16_t, std::string> listen(const asio::ip::address& loopback);

 private:
  struct Source;
  class Flow;
  class Pass;

  void receive_next();
  void deliver(const asio::ip::udp::endpoint& app, const asio::ip::udp::endpoint& destination,
               std::vector<std::uint8_t> data);

  std::shared_ptr<FlowLoop> loop_;
  FlowHandler handler_;
  std::uint32_t pass_mark_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  std::vector<std::uint8_t> buffer_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Source>> sources_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::netext::network
