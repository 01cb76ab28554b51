// Decodes the tunnel settings from arbitrary bytes. Whatever decodes must write out and
// decode back equal, and its network settings must keep one mask or prefix length per
// address and masks and lengths within their family's width.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/json/codec.hpp"
#include "qv/tunnel_extension/tunnel_settings.hpp"

namespace {

using qv::json::Json;
using qv::tunnel_extension::TunnelSettings;

// Writes the settings under the keys that the decoder reads. A field added to TunnelSettings has
// to be added here as well, or its value is lost on the way and the comparison fails.
Json settings_json(const TunnelSettings& s) {
  Json out = {{"mode", s.mode},
              {"remote_address", s.remoteAddress},
              {"addresses", s.addresses},
              {"included_routes", s.includedRoutes},
              {"excluded_routes", s.excludedRoutes},
              {"dns_servers", s.dnsServers}};
  // Written only when set, so that a missing MTU is still missing after the second decoding.
  if (s.mtu) out["mtu"] = *s.mtu;
  return out;
}

bool is_mask(std::string_view mask) {
  static constexpr std::string_view kMasks[] = {
      "0.0.0.0",         "128.0.0.0",       "192.0.0.0",       "224.0.0.0",       "240.0.0.0",
      "248.0.0.0",       "252.0.0.0",       "254.0.0.0",       "255.0.0.0",       "255.128.0.0",
      "255.192.0.0",     "255.224.0.0",     "255.240.0.0",     "255.248.0.0",     "255.252.0.0",
      "255.254.0.0",     "255.255.0.0",     "255.255.128.0",   "255.255.192.0",   "255.255.224.0",
      "255.255.240.0",   "255.255.248.0",   "255.255.252.0",   "255.255.254.0",   "255.255.255.0",
      "255.255.255.128", "255.255.255.192", "255.255.255.224", "255.255.255.240", "255.255.255.248",
      "255.255.255.252", "255.255.255.254", "255.255.255.255"};
  for (auto known : kMasks) {
    if (mask == known) return true;
  }
  return false;
}

// Aborts on the first broken rule, which the fuzzer records as a crash together with the input.
void check_network_settings(const TunnelSettings& settings) {
  const auto network = qv::tunnel_extension::networkSettings(settings);
  if (network.tunnel_remote_address != settings.remoteAddress) std::abort();
  if (const auto& v4 = network.ipv4) {
    // The two lists are paired by position, so a difference in length would leave an address
    // without its mask.
    if (v4->addresses.size() != v4->subnet_masks.size()) std::abort();
    for (const auto& mask : v4->subnet_masks) {
      if (!is_mask(mask)) std::abort();
    }
    for (const auto* routes : {&v4->included_routes, &v4->excluded_routes}) {
      for (const auto& route : *routes) {
        if (!is_mask(route.subnet_mask)) std::abort();
      }
    }
  }
  if (const auto& v6 = network.ipv6) {
    if (v6->addresses.size() != v6->prefix_lengths.size()) std::abort();
    for (int length : v6->prefix_lengths) {
      if (length < 0 || length > 128) std::abort();
    }
    for (const auto* routes : {&v6->included_routes, &v6->excluded_routes}) {
      for (const auto& route : *routes) {
        if (route.prefix_length < 0 || route.prefix_length > 128) std::abort();
      }
    }
  }
  // The DNS part must be present exactly when there are servers. Both sides are equal only when
  // that is broken, for example with no servers (true) and a DNS part present (true).
  if (network.dns.has_value() == settings.dnsServers.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = qv::tunnel_extension::decodeTunnelSettings(text);
  // Input that doesn't decode is a normal outcome, not a finding.
  if (!settings) return 0;

  auto again =
      qv::tunnel_extension::decodeTunnelSettings(qv::json::compact(settings_json(*settings)));
  // A failed second decoding counts as much as a different result, since text written from valid
  // settings must be accepted.
  if (!again || !(*again == *settings)) std::abort();
  check_network_settings(*settings);
  return 0;
}
