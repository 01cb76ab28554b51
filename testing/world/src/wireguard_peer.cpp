/*
 * Runs a userspace WireGuard interface in a namespace and configures it with the wg and ip tools.
 * Starting makes a key pair, launches wireguard-go, waits for its control socket and only then
 * sets key, port, address and MTU. Peers are added to the running interface afterwards, and its
 * state can be read back. The first step that fails ends the call with its message.
 */
#include "qv/world/wireguard_peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "names.hpp"

namespace qv::world {
namespace {

constexpr auto kStartBudget = std::chrono::seconds(10);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Result<void> write_private(const std::filesystem::path& path, std::string_view text) {
  // Mode 0600 makes a newly created key file readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return qv::unexpected(fmt::format("cannot write {}", path.native()));
  const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
  // A short write counts as a failure, since a cut key would be useless to wg.
  if (written != static_cast<ssize_t>(text.size())) {
    return qv::unexpected(fmt::format("cannot write {}", path.native()));
  }
  return {};
}

// wireguard-go is ready once its control socket is there.
Result<void> wait_until_listening(Process& process, const std::string& interface) {
  const auto socket = std::filesystem::path(names::kWireGuardSocketFolder) / (interface + ".sock");
  const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
  while (!std::filesystem::exists(socket)) {
    // Looked at on each round, so a program that dies at once is reported with its log instead of
    // after the full ten seconds.
    if (!process.running()) {
      return qv::unexpected(fmt::format("wireguard-go ended at start: {}", process.log()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return qv::unexpected(fmt::format("wireguard-go did not start: {}", process.log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WireGuardPeer>> WireGuardPeer::start(const Namespace& ns,
                                                            const WireGuardPeerOptions& options) {
  auto private_key = check({"wg", "genkey"});
  if (!private_key) return qv::unexpected(std::move(private_key.error()));
  // wg pubkey reads the private key from standard input. The newline it prints after the public
  // key stays until trimmed() drops it below.
  auto public_key = check({"wg", "pubkey"}, *private_key);
  if (!public_key) return qv::unexpected(std::move(public_key.error()));

  const auto interface = ns.world().unique_interface_name();
  // The interface name is unique, so peers of one world do not share a key file. The file goes
  // when the world removes its directory.
  const auto key_file = ns.world().directory() / (interface + ".key");
  if (auto written = write_private(key_file, *private_key); !written) {
    return qv::unexpected(std::move(written.error()));
  }

  auto process = ns.spawn({"wireguard-go", "-f", interface});
  if (!process) return qv::unexpected(std::move(process.error()));
  if (auto ready = wait_until_listening(**process, interface); !ready) {
    return qv::unexpected(std::move(ready.error()));
  }

  // wg takes the key as a file path, which keeps the key itself out of the command line.
  std::vector<std::string> wg_set = {"wg", "set", interface, "private-key", key_file.native()};
  // With 0 the option is left out and WireGuard picks a port itself.
  if (options.listen_port != 0) {
    wg_set.insert(wg_set.end(), {"listen-port", std::to_string(options.listen_port)});
  }
  const std::vector<std::vector<std::string>> steps = {
      wg_set,
      {"ip", "address", "add", options.address, "dev", interface},
      {"ip", "link", "set", interface, "mtu", std::to_string(options.mtu), "up"},
  };
  for (const auto& step : steps) {
    if (auto done = ns.check(step); !done) return qv::unexpected(std::move(done.error()));
  }
  return std::unique_ptr<WireGuardPeer>(new WireGuardPeer(ns, interface, trimmed(*public_key)));
}

Result<void> WireGuardPeer::add_peer(std::string_view public_key, std::string_view allowed_ips,
                                     std::string_view endpoint, std::uint16_t keepalive) const {
  std::vector<std::string> command = {"wg",
                                      "set",
                                      interface_,
                                      "peer",
                                      std::string(public_key),
                                      "allowed-ips",
                                      std::string(allowed_ips)};
  // Without an endpoint this side cannot send first; WireGuard learns the address from the peer's
  // first valid packet.
  if (!endpoint.empty()) command.insert(command.end(), {"endpoint", std::string(endpoint)});
  if (keepalive != 0) {
    command.insert(command.end(), {"persistent-keepalive", std::to_string(keepalive)});
  }
  if (auto done = ns_->check(command); !done) return qv::unexpected(std::move(done.error()));
  return {};
}

// Tab-separated text: the first line is the interface, with its private key, and each later line
// is a peer.
Result<std::string> WireGuardPeer::dump() const {
  return ns_->check({"wg", "show", interface_, "dump"});
}

}  // namespace qv::world
