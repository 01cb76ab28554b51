#pragma once

// The client of the system VPN service: blocking calls for every request and a status
// follower. Each call opens its own connection, so one client may be used from several
// threads at once.
//
// The wire protocol on the service's Unix stream socket: one JSON object per line (UTF-8,
// "\n"-terminated, at most 1 MiB), one request then its answer, any number of times per
// connection. Every request has "request" naming it; every answer has "ok":
//   {"ok": true, ...} or {"ok": false, "error": text}.
//
//   {"request": "save_configuration", "configuration": {...}}  -> {"ok": true}
//   {"request": "load_configuration"}    -> {"ok": true, "configuration": {...} | null}
//   {"request": "remove_configuration"}  -> {"ok": true}
//   {"request": "start", "options": {...}}  (options absent or null: a start without options)
//                                        -> {"ok": true} once the provider was asked to start;
//                                           its outcome shows in the status
//   {"request": "stop"}                  -> {"ok": true} once the stop was asked for
//   {"request": "send_message", "data": base64}
//                                        -> {"ok": true, "reply": base64 | null}
//   {"request": "status"}                -> {"ok": true, "status": ..., "last_error": ...}
//   {"request": "hello"}                 -> {"ok": true, "version": the service's version}
//   {"request": "follow_status"}         -> {"ok": true, "status": ..., "last_error": ...}
//                                           then one such line for every change, until the
//                                           client closes the connection
//
// Every request may carry "target": "packet_tunnel" (the default) or "split_proxy" (the split
// proxy's own configuration, with its own start, stop, messages and status).
//
// The configuration's form is in configuration.hpp, the status's in vpn_status.hpp. A caller
// that the service refuses is disconnected without an answer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/netext/vpn_status.hpp"

namespace qv::netext {

// Follows the status over one connection. `next` blocks; `cancel` (from any thread) makes a
// waiting and every later `next` fail.
class StatusFollower {
 public:
  explicit StatusFollower(int fd) : fd_(fd) {}
  ~StatusFollower();
  StatusFollower(const StatusFollower&) = delete;
  StatusFollower& operator=(const StatusFollower&) = delete;

  // The first call gives the status at the time of following, later calls each change.
  Result<StatusReport, std::string> next();
  void cancel();

 private:
  int fd_;
  std::string buffered_;
  std::atomic<bool> cancelled_{false};
};

// Which of the service's configurations a client speaks to.
enum class ConfigurationKind { PacketTunnel, SplitProxy };

class VpnServiceClient {
 public:
  explicit VpnServiceClient(std::filesystem::path socket_path,
                            ConfigurationKind kind = ConfigurationKind::PacketTunnel);

  Result<void, std::string> save_configuration(const TunnelConfiguration& configuration);
  // None when no configuration is stored.
  Result<std::optional<TunnelConfiguration>, std::string> load_configuration();
  Result<void, std::string> remove_configuration();

  Result<void, std::string> start(std::optional<nlohmann::json> options);
  Result<void, std::string> stop();

  // The provider's reply, or none when it gave no data.
  Result<std::optional<std::vector<std::uint8_t>>, std::string> send_message(
      std::span<const std::uint8_t> data);

  Result<StatusReport, std::string> status();
  // The version of the running service.
  Result<std::string, std::string> hello();
  Result<std::unique_ptr<StatusFollower>, std::string> follow_status();

 private:
  // Sends one request on a new connection and reads its answer ("ok" checked).
  Result<nlohmann::json, std::string> call(const nlohmann::json& request);

  // The request with the configuration it is for.
  nlohmann::json addressed(nlohmann::json request) const;

  std::filesystem::path socket_path_;
  ConfigurationKind kind_;
};

}  // namespace qv::netext
