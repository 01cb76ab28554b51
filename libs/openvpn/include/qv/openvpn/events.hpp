#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv/base/queue.hpp"

namespace qv::openvpn {

struct Connecting {};
struct Connected {
  asio::ip::address_v4 vpn_ipv4;
  asio::ip::address server;
  std::uint16_t port = 0;
  bool tcp = false;
  std::uint16_t mtu = 0;
  std::vector<asio::ip::address> dns;
  std::optional<std::uint64_t> reserved64;  // present only when the glue set it
  std::optional<std::uint32_t> reserved32;
};
struct Reconnecting {
  std::string text;
};
struct Disconnected {
  std::optional<std::string> text;  // the last failure, if any
};
struct AuthFailed {};
struct CertificateRejected {};

// What a session reports to its owner, in the order it happened.
using Event = std::variant<Connecting, Connected, Reconnecting, Disconnected, AuthFailed,
                           CertificateRejected>;

// Events travel boxed: the channel's slots stay one pointer wide.
using EventBox = std::unique_ptr<Event>;
using EventSender = base::QueueSender<EventBox>;
using EventReceiver = base::QueueReceiver<EventBox>;
// An unbounded channel: the session's events thread never waits for its owner.
std::pair<EventSender, EventReceiver> make_event_channel();

// The connection state of a session: 0 connecting, 1 connected, 2 ended, 3 failed; 2 and 3
// are final. Shared between the session's events thread and the adapter.
class ConnectionState {
 public:
  std::uint8_t get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Moves to `next` unless the state is final already.
  void advance(std::uint8_t next) {
    std::lock_guard lock(mutex_);
    if (value_ <= 1) value_ = next;
  }
  // Sets the state whatever it was (a stopped tunnel has ended).
  void set(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  std::uint8_t value_ = 0;
};

}  // namespace qv::openvpn
