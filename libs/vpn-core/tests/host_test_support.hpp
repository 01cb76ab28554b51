#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/tunnel/address.hpp"
#include "qv/tunnel/config.hpp"
#include "qv/vpn_core/callbacks.hpp"

namespace qv::vpn_core::testing {

// A packet-tunnel host that answers from a script and records every call.
struct FakeHost {
  // What `apply_settings` returns, one per call; -1 once they are used up.
  std::deque<std::int32_t> apply_results;
  // The stored token's bytes.
  std::string token;
  // When set, `read_token` returns this instead of the token's length, after writing the token
  // into the buffer whenever it fits (a host that fills the buffer but reports no token).
  std::optional<std::intptr_t> token_result;

  std::vector<std::string> applied;
  std::vector<std::optional<std::string>> stopped;
  std::vector<std::intptr_t> token_capacities;
  std::vector<std::pair<std::string, std::string>> events;

  host::Callbacks callbacks() {
    host::Callbacks callbacks;
    callbacks.table = {&apply_settings, &on_stopped, &read_token, &on_event, nullptr, nullptr, nullptr};
    callbacks.context = this;
    return callbacks;
  }

 private:
  static FakeHost& self(void* context) { return *static_cast<FakeHost*>(context); }

  static std::int32_t apply_settings(void* context, const char* settings) {
    FakeHost& host = self(context);
    host.applied.emplace_back(settings);
    if (host.apply_results.empty()) return -1;
    const std::int32_t result = host.apply_results.front();
    host.apply_results.pop_front();
    return result;
  }

  static void on_stopped(void* context, const char* reason) {
    self(context).stopped.push_back(reason ? std::optional<std::string>(reason) : std::nullopt);
  }

  static std::intptr_t read_token(void* context, std::uint8_t* buffer, std::intptr_t capacity) {
    FakeHost& host = self(context);
    host.token_capacities.push_back(capacity);
    const auto length = static_cast<std::intptr_t>(host.token.size());
    if (buffer != nullptr && capacity >= length) {
      std::memcpy(buffer, host.token.data(), host.token.size());
    }
    return host.token_result.value_or(length);
  }

  static void on_event(void* context, const char* name, const char* payload) {
    self(context).events.emplace_back(name, payload);
  }
};

// Both ends of a pipe, closed at the end of the test; the read end stands in for the tunnel.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (::pipe(ends) != 0) ends[0] = ends[1] = -1;
  }
  ~Pipe() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int tunnel() const { return ends[0]; }
};

// A WireGuard configuration with the given prefixes and addresses (keys are all zero).
inline tunnel::TunnelConfig wireguard_config(const std::vector<const char*>& addresses,
                                             const std::vector<const char*>& allowed_ips,
                                             const std::vector<const char*>& dns,
                                             const char* endpoint, std::uint32_t mtu) {
  const std::array<std::uint8_t, tunnel::Key::kSize> zero{};
  const tunnel::Key key(zero);
  tunnel::TunnelConfig config{.private_key = key,
                              .addresses = {},
                              .dns = {},
                              .public_key = key,
                              .preshared_key = std::nullopt,
                              .endpoint = *tunnel::SocketAddress::parse(endpoint),
                              .allowed_ips = {},
                              .mtu = mtu};
  for (const char* text : addresses) config.addresses.push_back(*tunnel::IpPrefix::from_str(text));
  for (const char* text : allowed_ips) {
    config.allowed_ips.push_back(*tunnel::IpPrefix::from_str(text));
  }
  for (const char* text : dns) config.dns.push_back(asio::ip::make_address(text));
  return config;
}

inline bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

inline bool closes_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// How many descriptors the process holds.
inline int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace qv::vpn_core::testing
