#pragma once

// The browser proxy's configuration as the browser-proxy daemon stores it (the daemon is its
// own system): the store's requests, each answered once through its completion from any
// thread, or never; the callers bound their waits. `DaemonConfigurations` asks the daemon on its
// socket.

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/netext/vpn_status.hpp"
#include "qv/xpc/peer_policy.hpp"

namespace qv::native_browser_protection {

inline constexpr const char* kProxyIdentifier = "com.bransk.quorvel.direct.browser-proxy";
// The configuration's description and server address.
inline constexpr const char* kConfigurationName = "Quorvel Safari Protection";

class ProxyConfigurations {
 public:
  template <class T>
  using Done = std::function<void(Result<T, std::string>)>;

  virtual ~ProxyConfigurations() = default;
  // The stored configuration, or none.
  virtual void load(Done<std::optional<netext::TunnelConfiguration>> done) = 0;
  virtual void save(const netext::TunnelConfiguration& configuration, Done<void> done) = 0;
  virtual void remove(Done<void> done) = 0;
  virtual void start(Done<void> done) = 0;
  virtual void stop(Done<void> done) = 0;
  // The connection's status (Invalid without a configuration).
  virtual void status(Done<netext::VpnStatus> done) = 0;
};

// `configuration` as the protection writes it: the browser proxy's provider and server
// address, the name, enabled, and On-Demand with one connect rule without conditions.
netext::TunnelConfiguration protection_configuration(netext::TunnelConfiguration configuration);

// The daemon's store on its socket; every call on a thread of its own pool, bounded by
// `call_timeout`.
class DaemonConfigurations final : public ProxyConfigurations {
 public:
  DaemonConfigurations(std::filesystem::path socket, xpc::PeerPolicy proxy,
                       std::chrono::milliseconds call_timeout = std::chrono::seconds(150));
  ~DaemonConfigurations() override;

  void load(Done<std::optional<netext::TunnelConfiguration>> done) override;
  void save(const netext::TunnelConfiguration& configuration, Done<void> done) override;
  void remove(Done<void> done) override;
  void start(Done<void> done) override;
  void stop(Done<void> done) override;
  void status(Done<netext::VpnStatus> done) override;

  // Blocking: the running daemon's version; none when it does not answer.
  std::optional<std::string> running_version() const;

 private:
  // Blocking: one call of `kind`; the answer's "value", or its error.
  Result<nlohmann::json, std::string> call(std::uint8_t kind, const std::string& body) const;
  // A call whose answer carries no value.
  void without_value(std::uint8_t kind, std::string body, Done<void> done);
  template <class T>
  void later(Done<T> done, std::function<Result<T, std::string>()> work);

  std::filesystem::path socket_;
  xpc::PeerPolicy proxy_;
  std::chrono::milliseconds call_timeout_;
  asio::thread_pool calls_{2};
};

}  // namespace qv::native_browser_protection
