#pragma once

// The clean-up of the 1.x generation's split-tunnel proxy: its configurations are turned into
// the split-tunnel configuration (the first, when there is none yet) or removed, one at a time,
// and the 1.x extension is deactivated once every step went well.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/sysext/extension_request.hpp"

namespace qv::native_vpn {

inline constexpr std::string_view kTunnelExtensionIdentifier =
    "com.bransk.quorvel.direct.tunnel-extension";
inline constexpr std::string_view kSplitProxy1xIdentifier =
    "com.bransk.quorvel.direct.split-proxy-extension";
inline constexpr std::string_view kSplitProxy1xDescription = "Quorvel Split Tunnel Proxy";

// One transparent-proxy configuration: its provider's identifier (empty when it names none)
// and its description (empty when none).
struct ProxyConfiguration {
  std::string provider;
  std::string description;
};

// The system's transparent-proxy configurations, in the system's order. Indexes refer to the
// last `load_all`.
class ProxyConfigurations {
 public:
  virtual ~ProxyConfigurations() = default;
  virtual asio::awaitable<Result<std::vector<ProxyConfiguration>, std::string>> load_all() = 0;
  // Stops it, gives it the tunnel extension's provider with an empty provider configuration,
  // the split-tunnel description, disables it and saves it.
  virtual asio::awaitable<Result<void, std::string>> convert(std::size_t index) = 0;
  // Stops it and removes it.
  virtual asio::awaitable<Result<void, std::string>> remove(std::size_t index) = 0;
};

struct CleanupAnswer {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const CleanupAnswer&, const CleanupAnswer&) = default;
};

// Code 0 with "N configuration(s) of 1.x cleaned up; <deactivation>", or 1 with the load
// error or the steps' failures joined by "; " (then nothing is deactivated). Runs on the
// strand the manager answers on.
asio::awaitable<CleanupAnswer> cleanup_1x(ProxyConfigurations& configurations,
                                          sysext::ExtensionManager& manager);

}  // namespace qv::native_vpn
