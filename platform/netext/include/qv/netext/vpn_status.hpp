#pragma once

// The connection status of the packet tunnel's configuration as the system VPN service
// reports it, with the error of the last disconnect.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/netext/provider.hpp"

namespace qv::netext {

// The numbers are the system's status codes. `Invalid`: no configuration is stored.
enum class VpnStatus : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

// "invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting".
std::string_view status_name(VpnStatus status);
std::optional<VpnStatus> status_from_name(std::string_view name);

// Connecting, connected or reasserting: a session is up or on its way.
bool is_running(VpnStatus status);

struct StatusReport {
  VpnStatus status = VpnStatus::Invalid;
  // Why the last session ended; none when it ended without an error or none ended yet.
  std::optional<ProviderError> last_error;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// {"status": name, "last_error": null | {"domain": text, "code": number, "message": text}}
nlohmann::json status_to_json(const StatusReport& report);
Result<StatusReport, std::string> status_from_json(const nlohmann::json& json);

}  // namespace qv::netext
