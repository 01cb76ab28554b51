#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../core/child_process.hpp"
#include "../core/test_ca.hpp"
#include "frame_flood.hpp"
#include "openvpn_relay.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// The OpenVPN variant servers of a service, started one by one on demand in the calling
// thread's network namespace; processes and the relay end when this is destroyed (the
// nftables table of DropsAll lives as long as the namespace).
class OpenVpnVariantServers {
 public:
  OpenVpnVariantServers(OpenVpnServerOptions options, const TestCa& ca,
                        std::filesystem::path state_dir)
      : options_(std::move(options)), ca_(ca), state_dir_(std::move(state_dir)) {}

  Result<std::uint16_t, std::string> start(OpenVpnVariant variant);
  OpenVpnRelay* relay();

 private:
  Result<void, std::string> start_server(OpenVpnVariant variant);

  const OpenVpnServerOptions options_;
  const TestCa& ca_;
  const std::filesystem::path state_dir_;
  std::mutex mutex_;
  std::map<OpenVpnVariant, std::unique_ptr<ChildProcess>> servers_;
  std::unique_ptr<UdpRelay> relay_;
  std::unique_ptr<FrameFlood> flood_;
  bool dropping_ = false;
};

// The configuration of a variant's server: the service's server configuration on the variant's
// port with its own certificate files (openvpn-<name>.pem, openvpn-<name>-key.pem) and lines.
std::string openvpn_variant_configuration(const OpenVpnServerOptions& options,
                                          OpenVpnVariant variant,
                                          const std::filesystem::path& state_dir);

}  // namespace qv::local_service
