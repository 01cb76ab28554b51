/*
 * Runs one openvpn process per UDP and TCP port and takes a server as up once its log holds the
 * start line. `start` issues the certificate, makes the tls-crypt-v2 key, writes one configuration
 * per port, spawns the processes and then waits for them. `kill` and `restart` work on the same
 * files, with the names and processes kept in the same order. `start_openvpn_server` takes the
 * same path of write, spawn and wait for a single process on a configuration given by its caller.
 */
#include "openvpn_server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "../core/state_files.hpp"

namespace qv::local_service {
namespace {

// Counted anew by each `wait_started` call: with three servers, `wait_all` can take about 60
// seconds before it gives up on the last.
constexpr auto kOpenVpnStartBudget = std::chrono::seconds(20);
constexpr std::string_view kStarted = "Initialization Sequence Completed";

// Waits until the log of `process` tells its start after its first `from` bytes.
Result<void, std::string> wait_started(ChildProcess& process, const std::string& name,
                                       std::size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + kOpenVpnStartBudget;
  // The log is read anew every 20 ms. A process that has ended is reported at once with its log
  // instead of using up the budget.
  while (process.log().find(kStarted, from) == std::string::npos) {
    if (!process.running()) {
      return unexpected(fmt::format("openvpn {} ended at start: {}", name, process.log()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return unexpected(fmt::format("openvpn {} did not start: {}", name, process.log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

std::string openvpn_server_configuration(const OpenVpnServerOptions& options, bool tcp,
                                         std::uint16_t port, int subnet,
                                         const std::filesystem::path& state_dir) {
  // The port in the device name keeps the servers' devices apart in one namespace: UDP 1194 gives
  // "ovpn-udp1194". Such a name does not tell openvpn its kind, so "dev-type" must. The longest,
  // "ovpn-udp65535", has 13 characters and fits Linux's limit of 15. "keepalive 2 8" makes both
  // sides ping every 2 seconds; clients restart after 8 seconds of silence, the server side after
  // twice that.
  return fmt::format(
      "dev ovpn-{proto}{port}\n"
      "dev-type tun\n"
      "proto {transport}\n"
      "local {address}\n"
      "port {port}\n"
      "topology subnet\n"
      "server 10.65.{subnet}.0 255.255.255.0\n"
      "ca {dir}/ca.pem\n"
      "cert {dir}/openvpn-server.pem\n"
      "key {dir}/openvpn-server-key.pem\n"
      "dh none\n"
      "tls-crypt-v2 {dir}/openvpn-tls-crypt-v2.key\n"
      "tls-version-min 1.2\n"
      "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
      "push \"redirect-gateway def1\"\n"
      "push \"dhcp-option DNS {dns}\"\n"
      "tun-mtu {mtu}\n"
      "disable-dco\n"
      "keepalive 2 8\n"
      "verb 3\n",
      fmt::arg("proto", tcp ? "tcp" : "udp"), fmt::arg("port", port),
      fmt::arg("transport", tcp ? "tcp4-server" : "udp4"), fmt::arg("address", options.address),
      fmt::arg("subnet", subnet), fmt::arg("dir", state_dir.native()), fmt::arg("dns", options.dns),
      fmt::arg("mtu", options.mtu));
}

Result<std::unique_ptr<OpenVpnServers>, std::string> OpenVpnServers::start(
    const OpenVpnServerOptions& options, const TestCa& ca, const std::filesystem::path& state_dir) {
  auto certificate = ca.issue_server({options.server_name}, {});
  if (!certificate) return unexpected(std::move(certificate.error()));
  // The loop holds pointers to the PEM texts, so `certificate` must outlive it. The private key is
  // readable by its owner alone.
  for (const auto& [name, text, mode] :
       {std::tuple{"openvpn-server.pem", &certificate->certificate_pem, 0644U},
        std::tuple{"openvpn-server-key.pem", &certificate->key_pem, 0600U}}) {
    if (auto written = write_state_file(state_dir / name, *text, mode); !written) {
      return unexpected(std::move(written.error()));
    }
  }
  // Each configuration names this file, so it must exist before the first spawn; `make_client_key`
  // reads it later.
  const auto server_key = state_dir / "openvpn-tls-crypt-v2.key";
  if (auto made = run_tool({"openvpn", "--genkey", "tls-crypt-v2-server", server_key.native()});
      !made) {
    return unexpected(std::move(made.error()));
  }
  // From here on an early return destroys `servers`, and with it the processes spawned so far.
  std::unique_ptr<OpenVpnServers> servers(new OpenVpnServers(server_key, state_dir));
  struct Listener {
    bool tcp;
    std::uint16_t port;
  };
  std::vector<Listener> listeners;
  for (const auto port : options.udp_ports) listeners.push_back({false, port});
  for (const auto port : options.tcp_ports) listeners.push_back({true, port});
  int subnet = 0;
  for (const auto& [tcp, port] : listeners) {
    const auto name = fmt::format("{}-{}", tcp ? "tcp" : "udp", port);
    const auto config = state_dir / fmt::format("openvpn-{}.conf", name);
    if (auto written = write_state_file(
            config, openvpn_server_configuration(options, tcp, port, subnet++, state_dir), 0600);
        !written) {
      return unexpected(std::move(written.error()));
    }
    // Pushed together with the process that `spawn` adds, so that `names_[i]` belongs to
    // `processes_[i]`.
    servers->names_.push_back(name);
    if (auto spawned = servers->spawn(name); !spawned) return unexpected(spawned.error());
  }
  // The wait comes after the last spawn, so the servers start side by side. Their logs are
  // searched from the first byte.
  if (auto started = servers->wait_all(std::vector<std::size_t>(listeners.size(), 0)); !started) {
    return unexpected(std::move(started.error()));
  }
  return servers;
}

Result<void, std::string> OpenVpnServers::spawn(const std::string& name) {
  auto process = ChildProcess::spawn(
      {"openvpn", "--config", (state_dir_ / fmt::format("openvpn-{}.conf", name)).native()},
      state_dir_ / fmt::format("openvpn-{}.log", name));
  if (!process) return unexpected(std::move(process.error()));
  processes_.push_back(std::move(*process));
  return {};
}

// Goes by index through three lists in step: `log_sizes` needs an entry for each process.
Result<void, std::string> OpenVpnServers::wait_all(const std::vector<std::size_t>& log_sizes) {
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    if (auto started = wait_started(*processes_[i], names_[i], log_sizes[i]); !started) {
      return started;
    }
  }
  return {};
}

void OpenVpnServers::kill() {
  for (auto& process : processes_) process->kill();
}

Result<void, std::string> OpenVpnServers::restart() {
  std::vector<std::size_t> log_sizes;
  // The old logs already hold a start line, which would end the wait at once. With 5000 bytes
  // logged before, a start line at byte 4200 is passed over and one from byte 5000 on counts.
  for (auto& process : processes_) log_sizes.push_back(process->log().size());
  // The old processes must be gone before the new ones bind the same ports.
  processes_.clear();
  for (const auto& name : names_) {
    if (auto spawned = spawn(name); !spawned) return spawned;
  }
  return wait_all(log_sizes);
}

Result<std::unique_ptr<ChildProcess>, std::string> start_openvpn_server(
    const std::filesystem::path& state_dir, const std::string& name,
    const std::string& configuration) {
  const auto config = state_dir / fmt::format("openvpn-{}.conf", name);
  if (auto written = write_state_file(config, configuration, 0600); !written) {
    return unexpected(std::move(written.error()));
  }
  auto process = ChildProcess::spawn({"openvpn", "--config", config.native()},
                                     state_dir / fmt::format("openvpn-{}.log", name));
  if (!process) return unexpected(std::move(process.error()));
  if (auto started = wait_started(**process, name); !started) {
    return unexpected(std::move(started.error()));
  }
  return std::move(*process);
}

Result<std::string, std::string> OpenVpnServers::make_client_key() const {
  // The key is taken from the tool's output and not kept here. The call reads nothing but a path
  // that stays the same after construction, so calls may overlap.
  return tool_output(
      {"openvpn", "--tls-crypt-v2", server_key_.native(), "--genkey", "tls-crypt-v2-client"});
}

}  // namespace qv::local_service
