#pragma once

// The system VPN service's client on asio: the wire of client.hpp, one connection per call.
//
// A call that its caller abandons (asio's cancellation, e.g. a time-out raced against it)
// closes its connection at once, so the service drops whatever it was doing for it. Calls
// may run side by side; the client outlives them.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/netext/client.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/netext/vpn_status.hpp"

namespace qv::netext {

// Why a call failed. `refused`: the service turned the caller away (its one refusal line,
// {"ok": false, "refused": true, "error": text}); `text` is then the service's text.
struct ServiceFailure {
  std::string text;
  bool refused = false;
  friend bool operator==(const ServiceFailure&, const ServiceFailure&) = default;
};

class AsyncVpnServiceClient {
 public:
  // How long a status follower waits before it connects again.
  static constexpr std::chrono::seconds kFollowRetry{3};

  explicit AsyncVpnServiceClient(std::filesystem::path socket_path,
                                 ConfigurationKind kind = ConfigurationKind::PacketTunnel);

  asio::awaitable<Result<void, ServiceFailure>> save_configuration(
      TunnelConfiguration configuration);
  // None when no configuration is stored.
  asio::awaitable<Result<std::optional<TunnelConfiguration>, ServiceFailure>> load_configuration();
  // `options` none: a start without options.
  asio::awaitable<Result<void, ServiceFailure>> start(std::optional<nlohmann::json> options);
  asio::awaitable<Result<void, ServiceFailure>> stop();
  // The provider's reply, or none when it gave no data.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ServiceFailure>> send_message(
      std::vector<std::uint8_t> data);
  asio::awaitable<Result<StatusReport, ServiceFailure>> status();

  // Follows the status until asio cancels the wait. `on_report` gets the status when the
  // connection opens and at every change. While the service cannot be reached, refuses or
  // hangs up, `on_report` gets Invalid (once per outage) and a new connection is tried every
  // `retry` on `clock`. `on_report` runs on the caller's executor; the clock outlives the wait.
  asio::awaitable<void> follow_status(base::Clock& clock,
                                      std::function<void(const StatusReport&)> on_report,
                                      base::Clock::Duration retry = kFollowRetry);

 private:
  asio::awaitable<Result<nlohmann::json, ServiceFailure>> call(nlohmann::json request);
  nlohmann::json addressed(nlohmann::json request) const;

  std::filesystem::path socket_path_;
  ConfigurationKind kind_;
};

}  // namespace qv::netext
