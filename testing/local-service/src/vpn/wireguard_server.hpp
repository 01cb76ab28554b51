#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "../core/child_process.hpp"
#include "peer_sink.hpp"

namespace qv::local_service {

// Debian's wireguard-go on an interface of its own, configured through its control socket, with
// the tunnel's server address on the interface. While it is stopped, peer changes succeed and
// are dropped; whoever starts it again gives it the current peers. Thread-safe.
class WireGuardServer final : public PeerSink {
 public:
  struct Settings {
    std::string interface;
    std::uint16_t listen_port = 0;
    std::string tunnel_address;  // with prefix length: "10.64.0.1/16"
    std::uint32_t mtu = 1420;
    std::string private_key;  // standard Base64
    std::filesystem::path log_path;
  };

  explicit WireGuardServer(Settings settings) : settings_(std::move(settings)) {}
  ~WireGuardServer() override { stop(); }

  // Starts wireguard-go in the calling thread's network namespace, with no peers. Nothing when
  // it runs already.
  Result<void, std::string> start();
  // Ends wireguard-go; its interface and address go with it.
  void stop();

  Result<void, std::string> set_peer(const ServerPeer& peer) override;
  Result<void, std::string> remove_peer(const std::string& public_key) override;
  Result<void, std::string> replace_peers(const std::vector<ServerPeer>& peers) override;

 private:
  // Sends `request` when wireguard-go runs; `mutex_` held.
  Result<void, std::string> configure(const Result<std::string, std::string>& request);
  Result<void, std::string> start_process();

  const Settings settings_;
  std::mutex mutex_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv::local_service
