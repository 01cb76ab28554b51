#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "qv/api/transport.hpp"
#include "qv/world/openvpn_client.hpp"
#include "qv/world/service_world.hpp"

namespace qv::openvpn {

using Json = nlohmann::json;

// The OpenVPN transport and MTU of an offer that the service makes for `csr`.
inline std::pair<api::Transport::OpenVpn, std::uint16_t> openvpn_offer(
    const world::ServiceWorld& world, const std::string& csr) {
  const auto endpoint = world::openvpn_endpoint(world, csr);
  if (!endpoint) throw std::runtime_error(endpoint.error());
  const Json& t = endpoint->at("transports").at(0);
  return {api::Transport::OpenVpn{t.at("address"), t.at("udp_ports"), t.at("tcp_ports"), t.at("ca"),
                                  t.at("cert"), t.at("tls_crypt_v2"), t.at("server_name")},
          endpoint->at("mtu").get<std::uint16_t>()};
}

}  // namespace qv::openvpn
