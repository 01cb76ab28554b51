#pragma once

// The tunnel extension as it runs on a machine: the system VPN service (real TUN device,
// rtnetlink settings and path monitor) making real packet tunnel providers, driven through
// the service's socket by its client. The machine is this test process's own network
// namespace (see main), joined by a veth "to-internet" to an "internet" namespace that serves
// nothing; the machine's default route leads there. The resolver file the tunnel rewrites is
// one of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qv/netext/client.hpp"
#include "qv/netext/service.hpp"
#include "qv/tunnel_extension/packet_tunnel_provider.hpp"
#include "qv/world/world.hpp"

namespace qv::tunnel_extension::world_test {

inline constexpr const char* kInterface = "qvtun0";
// The service's routing table (TunnelNetworkOptions' default).
inline constexpr const char* kTable = "0x5156";

class ExtensionWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host options with the test's folders and the real path monitor.
  ProviderHostOptions host_options(CoreFunctions core, const std::filesystem::path& folder) const;
  // Starts the service with the host's providers and saves an enabled configuration whose
  // provider configuration holds the app's settings JSON text.
  void start_service(std::shared_ptr<ProviderHost> host, const std::string& app_settings);

  // Follows the status until `done` holds for a report, for at most `budget`; the last report
  // seen, and whether `done` held for it.
  struct Followed {
    netext::StatusReport last;
    bool reached = false;
  };
  Followed follow_until(const std::function<bool(const netext::StatusReport&)>& done,
                        std::chrono::seconds budget = std::chrono::seconds(15));
  Followed wait_for(netext::VpnStatus status,
                    std::chrono::seconds budget = std::chrono::seconds(15));

  // `ip -j <args>` in the machine, parsed.
  nlohmann::json ip_json(std::vector<std::string> args) const;
  void ip(std::vector<std::string> args) const;
  std::string resolv_conf() const;

  std::filesystem::path root_;
  std::filesystem::path socket_path_;
  std::unique_ptr<world::World> world_;
  world::Namespace* machine_ = nullptr;
  world::Namespace* internet_ = nullptr;
  std::unique_ptr<netext::SystemVpnService> service_;
  std::unique_ptr<netext::VpnServiceClient> client_;
};

// Whether the routes hold one to `destination` through the tunnel's interface.
bool routes_to(const nlohmann::json& routes, const std::string& destination);

// The interface name of a TUN descriptor; empty when it is not one.
std::string tun_name(int fd);

}  // namespace qv::tunnel_extension::world_test
