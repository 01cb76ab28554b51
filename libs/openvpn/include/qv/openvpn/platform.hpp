#pragma once

// What an OpenVPN session asks of the platform: its tunnel, and protection of its own sockets.
// The OpenVPN adapter calls a PlatformFactory once per session and the session calls the
// Platform it got from its own thread.

#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::openvpn {

// A tunnel address of the session, with its prefix length.
struct TunnelAddress {
  asio::ip::address address;
  std::uint8_t prefix_length = 0;
  std::optional<asio::ip::address> gateway{};
};

// A route the server pushed; an excluded one keeps its destination outside the tunnel.
struct TunnelRoute {
  asio::ip::address address;
  std::uint8_t prefix_length = 0;
  bool excluded = false;
  std::optional<std::uint32_t> metric{};
};

// The session's tunnel settings as collected from the server.
struct TunnelSettings {
  std::vector<TunnelAddress> addresses;
  std::vector<TunnelRoute> routes;
  std::vector<asio::ip::address> dns_servers;
  std::uint16_t mtu = 0;
  asio::ip::address remote_address;
};

// An I/O error of the kind "other" with its text.
struct IoError {
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The session's descriptor slot: -1 while empty. Made by the adapter, written by `establish`
// with one atomic exchange and read by the adapter and the connector from other threads. The
// descriptor in it belongs to the slot: whoever empties the slot closes what it took out.
using DescriptorSlot = std::shared_ptr<std::atomic<int>>;

// The platform of one OpenVPN session. Its operations run on the session's thread and may
// block it (the host applies settings for up to 30 seconds).
class Platform {
 public:
  virtual ~Platform() = default;

  // Has the tunnel of `settings` set up and gives its descriptor.
  virtual Result<int, IoError> establish(const TunnelSettings& settings) = 0;

  // Keeps a socket that the session opened to its server out of the tunnel; false when that
  // could not be done.
  virtual bool protect(int socket) = 0;

  // The name of the TUN interface behind `descriptor` (which stays the caller's); empty when it
  // is not one.
  virtual std::string tun_name(int descriptor) = 0;
};

// Called by the adapter once per session with the session's slot.
using PlatformFactory = std::function<std::shared_ptr<Platform>(DescriptorSlot slot)>;

}  // namespace qv::openvpn
