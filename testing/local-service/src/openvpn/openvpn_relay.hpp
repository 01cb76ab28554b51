#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/local_service/openvpn_variants.hpp"

namespace qv::local_service {

// The relay of OpenVpnVariant::Relay: listens on `address`:`port` in the calling thread's
// namespace, forwards to `address`:`server_port`, and meddles with the server's data packets
// as its mode says. The latest client to send is the one answered.
class UdpRelay final : public OpenVpnRelay {
 public:
  static Result<std::unique_ptr<UdpRelay>, std::string> start(const std::string& address,
                                                              std::uint16_t port,
                                                              std::uint16_t server_port);
  ~UdpRelay() override;

  void set_mode(RelayMode mode) override { mode_ = mode; }
  RelayCounts counts() const override;
  std::vector<std::vector<std::uint8_t>> recorded(bool from_server) const override;

 private:
  UdpRelay(int listen_fd, int server_fd, int stop_fd);
  void run();
  void from_server(const std::uint8_t* data, std::size_t size);
  void to_client(const std::uint8_t* data, std::size_t size);
  void flush_held();
  void record(bool from_server, const std::uint8_t* data, std::size_t size);

  int listen_fd_;
  int server_fd_;
  int stop_fd_;
  std::atomic<RelayMode> mode_{RelayMode::Pass};
  mutable std::mutex mutex_;
  RelayCounts counts_;
  std::vector<std::vector<std::uint8_t>> recorded_[2];  // from the client, from the server
  // Relay thread only.
  sockaddr_in client_{};
  bool has_client_ = false;
  std::vector<std::vector<std::uint8_t>> recent_;  // the last data packets, a ring
  std::uint64_t data_packets_ = 0;
  std::vector<std::uint8_t> held_;
  std::chrono::steady_clock::time_point held_since_;
  std::thread thread_;
};

}  // namespace qv::local_service
