#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/openvpn/shim.h"
#include "qv/openvpn_core/client.hpp"

// The glue's own classes behind the flat functions of shim.h: the only code that touches the
// OpenVPN client protocol library's client API.
namespace qv::openvpn::shim {

struct Network {
  std::string address;
  std::string gateway;
  int prefix_length = 0;
  int metric = -1;
  bool ipv6 = false;
  bool exclude = false;
};

// The tunnel settings the server has pushed so far (IPv4 only, excluded routes of either
// family).
struct Settings {
  std::vector<Network> addresses;
  std::vector<Network> routes;
  std::vector<std::string> dns;
  std::string remote_address;
  int mtu = 1500;

  void reset() { *this = Settings{}; }

  // The flat record of a Settings, valid while the view lives and the settings are unchanged.
  class View {
   public:
    explicit View(const Settings& settings);
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    const qvov_settings* get() const { return &record_; }

   private:
    std::vector<qvov_network> addresses_;
    std::vector<qvov_network> routes_;
    std::vector<const char*> dns_;
    qvov_settings record_{};
  };
};

class Client final : public openvpn_core::Client {
 public:
  Client(qvov_callbacks callbacks, openvpn_core::Stop* stop) : callbacks_(callbacks), stop_(stop) {}

  bool tun_builder_new() override;
  bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
  bool tun_builder_add_address(const std::string& address, int prefix_length,
                               const std::string& gateway, bool ipv6, bool net30) override;
  bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned flags) override;
  bool tun_builder_add_route(const std::string& address, int prefix_length, int metric,
                             bool ipv6) override;
  bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric,
                                 bool ipv6) override;
  bool tun_builder_set_dns_options(const openvpn_core::DnsOptions& options) override;
  bool tun_builder_set_mtu(int mtu) override;
  bool tun_builder_set_session_name(const std::string& name) override;
  bool tun_builder_set_allow_family(int family, bool allow) override;
  int tun_builder_establish() override;
  bool tun_builder_persist() override;
  ~Client() override = default;
  bool socket_protect(int socket, const std::string& remote, bool ipv6) override;
  bool pause_on_connection_timeout() override { return false; }
  void event(const openvpn_core::Event& event) override;
  void acc_event(const openvpn_core::AppCustomControlMessageEvent&) override {}
  void log(const openvpn_core::LogInfo&) override {}
  void external_pki_cert_request(openvpn_core::ExternalPkiRequest& request) override;
  void external_pki_sign_request(openvpn_core::ExternalPkiRequest& request) override;
  void clock_tick() override;
  openvpn_core::Stop* get_async_stop() override { return stop_; }

  // One event to the callback with the connection information and the settings so far.
  void emit(const std::string& name, bool error, bool fatal, std::uint32_t code);
  // One event per error counter above zero, in the library's order.
  void report_errors();

  qvov_callbacks callbacks_;
  Settings settings;
  openvpn_core::Stop* stop_;
  std::atomic<bool> stop_requested = false;
  std::atomic<std::uint64_t> bytes_in = 0;
  std::atomic<std::uint64_t> bytes_out = 0;
  std::atomic<std::int64_t> last_packet_ms = -1;
  std::string last_error;
  const std::uint64_t reserved64 = 0;
  const std::uint32_t reserved32 = 0;
  int tun_fd = -1;
};

}  // namespace qv::openvpn::shim

// One session: the library's stop object, then the client that points at it.
struct qvov_session {
  explicit qvov_session(qvov_callbacks callbacks) : client(callbacks, &stop) {}
  qv::openvpn_core::Stop stop;
  qv::openvpn::shim::Client client;
};
