#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qv/openvpn_core/client.hpp"
#include "qv/world/service_world.hpp"

namespace qv::openvpn {

// A client whose tunnel is a TUN device "tun0" of the machine, with the pushed address and a
// route to the world's target only.
class WorldClient final : public openvpn_core::Client {
 public:
  explicit WorldClient(const world::Namespace& machine) : machine_(machine) {}

  bool tun_builder_new() override { return record("new"); }
  bool tun_builder_set_remote_address(const std::string& address, bool) override {
    return record("remote " + address);
  }
  bool tun_builder_add_address(const std::string& address, int prefix, const std::string& gateway,
                               bool ipv6, bool) override {
    address_ = fmt::format("{}/{}", address, prefix);
    return !ipv6 && record(fmt::format("address {} via {}", address_, gateway));
  }
  bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned) override {
    return !ipv6 && record(fmt::format("reroute {}", ipv4));
  }
  bool tun_builder_add_route(const std::string& address, int prefix, int, bool) override {
    return record(fmt::format("route {}/{}", address, prefix));
  }
  bool tun_builder_set_dns_options(const openvpn_core::DnsOptions& options) override {
    for (const auto& [priority, server] : options.servers) {
      for (const auto& address : server.addresses) record("dns " + address.address);
    }
    return true;
  }
  bool tun_builder_set_mtu(int mtu) override {
    mtu_ = mtu;
    return record(fmt::format("mtu {}", mtu));
  }
  bool tun_builder_set_session_name(const std::string&) override { return true; }
  bool tun_builder_set_allow_family(int family, bool allow) override {
    return record(fmt::format("allow {} {}", family, allow));
  }
  int tun_builder_establish() override {
    auto tun = machine_.open_tun("tun0");
    if (!tun) return -1;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "addr", "add", address_, "dev", "tun0"},
          {"ip", "link", "set", "tun0", "mtu", std::to_string(mtu_), "up"},
          {"ip", "route", "replace", std::string(world::ServiceWorld::kTargetAddress), "dev",
           "tun0"}}) {
      if (!machine_.check(command)) return -1;
    }
    tun_ = std::move(*tun);
    record("establish");
    return tun_.get();
  }
  bool pause_on_connection_timeout() override { return false; }
  void event(const openvpn_core::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event.name);
    if (event.name == "CONNECTED") connected_at_ = std::chrono::steady_clock::now();
    if (event.error) errors_.push_back(event.name);
    changed_.notify_all();
  }
  void acc_event(const openvpn_core::AppCustomControlMessageEvent&) override {}
  void log(const openvpn_core::LogInfo&) override {}
  void external_pki_cert_request(openvpn_core::ExternalPkiRequest& request) override {
    request.error = true;
  }
  void external_pki_sign_request(openvpn_core::ExternalPkiRequest& request) override {
    request.error = true;
  }
  void clock_tick() override { ++ticks; }
  void event_error_names(std::vector<std::string>& out) {
    std::lock_guard lock(mutex_);
    out = errors_;
  }
  openvpn_core::Stop* get_async_stop() override { return &stop; }

  bool wait_for_event(std::string_view name, std::chrono::seconds budget) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, budget,
                             [&] { return std::ranges::find(events_, name) != events_.end(); });
  }
  std::chrono::steady_clock::time_point connected_at() {
    std::lock_guard lock(mutex_);
    return connected_at_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> builder;
  openvpn_core::Stop stop;
  std::atomic<int> ticks{0};

 private:
  bool record(std::string text) {
    builder.push_back(std::move(text));
    return true;
  }

  const world::Namespace& machine_;
  std::string address_;
  int mtu_ = 1500;
  world::UniqueFd tun_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> errors_;
  std::chrono::steady_clock::time_point connected_at_{};
};

}  // namespace qv::openvpn
