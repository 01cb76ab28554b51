#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../core/child_process.hpp"
#include "../core/test_ca.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// Debian's openvpn 2.6 servers of the service, one per offered protocol and port, in the
// calling thread's network namespace: a P-256 certificate for the offers' "server_name" from
// the CA that signs the enrolled requests, a tls-crypt-v2 server key made at start, topology
// subnet with IPv4 pushes only. Stopped when destroyed.
class OpenVpnServers {
 public:
  // Writes the keys and configurations into `state_dir` and returns once every server has
  // completed its start (their logs are there too).
  static Result<std::unique_ptr<OpenVpnServers>, std::string> start(
      const OpenVpnServerOptions& options, const TestCa& ca,
      const std::filesystem::path& state_dir);

  // A new tls-crypt-v2 client key wrapped with the servers' key (PEM). Thread-safe.
  Result<std::string, std::string> make_client_key() const;

  // Kills every server (SIGKILL: no word to its clients); `restart` starts them again on the
  // same configurations and keys and returns once each has completed its start. Not
  // thread-safe with each other.
  void kill();
  Result<void, std::string> restart();

 private:
  OpenVpnServers(std::filesystem::path server_key, std::filesystem::path state_dir)
      : server_key_(std::move(server_key)), state_dir_(std::move(state_dir)) {}

  // Starts the server `name` on its configuration file without waiting for it.
  Result<void, std::string> spawn(const std::string& name);
  // Waits until every server logged its start after `log_sizes` bytes of their logs.
  Result<void, std::string> wait_all(const std::vector<std::size_t>& log_sizes);

  std::filesystem::path server_key_;
  std::filesystem::path state_dir_;
  std::vector<std::string> names_;  // "udp-1194", "tcp-443", ...
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// The configuration of one server: `subnet` is the third byte of its 10.65.x.0/24 pool.
std::string openvpn_server_configuration(const OpenVpnServerOptions& options, bool tcp,
                                         std::uint16_t port, int subnet,
                                         const std::filesystem::path& state_dir);

// Writes `configuration` as openvpn-<name>.conf in `state_dir`, starts Debian's openvpn on it
// (logging to openvpn-<name>.log there) and returns once it has completed its start.
Result<std::unique_ptr<ChildProcess>, std::string> start_openvpn_server(
    const std::filesystem::path& state_dir, const std::string& name,
    const std::string& configuration);

}  // namespace qv::local_service
