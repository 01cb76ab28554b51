// Reads arbitrary text as PUSH_REPLY options; what it takes must stay in the ranges the tunnel
// builder is given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "push_options.hpp"

using namespace qv::openvpn_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PushedOptions options;
  const auto status =
      add_push_reply(options, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) return 0;
  if (options.peer_id && *options.peer_id > 0xFFFFFF) std::abort();
  if (options.tun_mtu && (*options.tun_mtu < 68 || *options.tun_mtu > 65535)) std::abort();
  for (const auto& route : options.routes) {
    if (route.prefix_length < 0 || route.prefix_length > (route.ipv6 ? 128 : 32)) std::abort();
  }
  for (const auto& [priority, server] : options.dns.servers) {
    for (const auto& address : server.addresses) {
      if (address.port > 65535) std::abort();
    }
  }
  return 0;
}
