/*
 * Runs a wireguard-go process for one interface and forwards peer changes to its control socket.
 * start() launches it, waits until the socket answers, sends the key and port, and only then gives
 * the interface its address and brings it up. The public methods share mutex_, so a peer change
 * that arrives during start() waits for it to finish. process_ tells whether there is a server to
 * configure.
 */
#include "wireguard_server.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "uapi_socket.hpp"

namespace qv::local_service {
namespace {

constexpr auto kWireGuardStartBudget = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

Result<void, std::string> WireGuardServer::start() {
  std::lock_guard lock(mutex_);
  if (process_ && process_->running()) return {};
  auto started = start_process();
  if (!started) {
    // Clearing process_ after a failure lets a later start() try afresh and makes configure()
    // treat the server as absent.
    process_.reset();
    return started;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "address", "add", settings_.tunnel_address, "dev", settings_.interface},
      {"ip", "link", "set", settings_.interface, "mtu", std::to_string(settings_.mtu), "up"},
  };
  // These steps need the interface, which exists only once wireguard-go is running.
  for (const auto& step : steps) {
    if (auto done = run_tool(step); !done) {
      process_.reset();
      return done;
    }
  }
  return {};
}

Result<void, std::string> WireGuardServer::start_process() {
  const auto socket = uapi_socket_path(settings_.interface);
  // A socket that nobody answers is what a killed wireguard-go leaves behind.
  if (uapi_exchange(socket, kUapiGet)) {
    return unexpected("interface " + settings_.interface + " is in use already");
  }
  std::error_code ignored;
  std::filesystem::remove(socket, ignored);

  auto process =
      ChildProcess::spawn({"wireguard-go", "-f", settings_.interface}, settings_.log_path);
  if (!process) return unexpected(std::move(process.error()));
  process_ = std::move(*process);
  const auto deadline = std::chrono::steady_clock::now() + kWireGuardStartBudget;
  // Any complete answer counts as ready. The deadline is looked at between tries, so one slow
  // exchange can run past it.
  while (!uapi_exchange(socket, kUapiGet)) {
    if (!process_->running()) return unexpected("wireguard-go ended at start: " + process_->log());
    if (std::chrono::steady_clock::now() > deadline) {
      return unexpected("wireguard-go did not start: " + process_->log());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // process_ must be set by now, or configure() would report success without sending anything. The
  // peer list starts empty; peers arrive through set_peer or replace_peers.
  return configure(uapi_configure_device(settings_.private_key, settings_.listen_port, {}));
}

void WireGuardServer::stop() {
  std::lock_guard lock(mutex_);
  if (!process_) return;
  process_->stop();
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove(uapi_socket_path(settings_.interface), ignored);
}

Result<void, std::string> WireGuardServer::set_peer(const ServerPeer& peer) {
  std::lock_guard lock(mutex_);
  return configure(uapi_set_peer(peer));
}

Result<void, std::string> WireGuardServer::remove_peer(const std::string& public_key) {
  std::lock_guard lock(mutex_);
  return configure(uapi_remove_peer(public_key));
}

Result<void, std::string> WireGuardServer::replace_peers(const std::vector<ServerPeer>& peers) {
  std::lock_guard lock(mutex_);
  // The device request carries the private key and port as well, so the same settings are sent
  // again along with the new peer list.
  return configure(uapi_configure_device(settings_.private_key, settings_.listen_port, peers));
}

Result<void, std::string> WireGuardServer::configure(
    const Result<std::string, std::string>& request) {
  // A request that could not be built is an error even when no process runs.
  if (!request) return unexpected(request.error());
  // Without a process the change is dropped and counts as success, so peers changed before start()
  // have to be sent again with replace_peers.
  if (!process_) return {};
  auto answer = uapi_exchange(uapi_socket_path(settings_.interface), *request);
  if (!answer) return unexpected(std::move(answer.error()));
  if (auto accepted = read_uapi_errno(*answer); !accepted) {
    return unexpected("wireguard-go on " + settings_.interface + ": " + accepted.error());
  }
  return {};
}

}  // namespace qv::local_service
