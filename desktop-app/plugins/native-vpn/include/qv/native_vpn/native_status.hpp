#pragma once

// The native layer's status reports as values, and the process-wide sink they go to.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "qv/netext/vpn_status.hpp"

namespace qv::native_vpn {

using netext::VpnStatus;

namespace native_status {
struct Tunnel {
  VpnStatus status = VpnStatus::Invalid;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
struct ExtensionReady {
  friend bool operator==(const ExtensionReady&, const ExtensionReady&) = default;
};
struct ExtensionNeedsApproval {
  friend bool operator==(const ExtensionNeedsApproval&, const ExtensionNeedsApproval&) = default;
};
struct ExtensionAfterReboot {
  friend bool operator==(const ExtensionAfterReboot&, const ExtensionAfterReboot&) = default;
};
struct ExtensionFailed {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const ExtensionFailed&, const ExtensionFailed&) = default;
};
struct Ikev2 {
  VpnStatus status = VpnStatus::Invalid;
  friend bool operator==(const Ikev2&, const Ikev2&) = default;
};
}  // namespace native_status

using NativeStatus =
    std::variant<native_status::Tunnel, native_status::ExtensionReady,
                 native_status::ExtensionNeedsApproval, native_status::ExtensionAfterReboot,
                 native_status::ExtensionFailed, native_status::Ikev2>;

// A status code as a VpnStatus; a code outside 0..5 reads as Invalid.
VpnStatus vpn_status_from_code(std::int32_t code);

// One report (kind, code, message) as a value: kind 0 the tunnel, 2 IKEv2, any other kind
// the extension (0 ready, 1 needs approval, 3 after a reboot, 100 + n failed with code n,
// anything else failed with code 0).
NativeStatus native_status_from(std::int32_t kind, std::int32_t code,
                                const std::optional<std::string>& message);

using StatusSink = std::function<void(const NativeStatus&)>;

// Installs the process-wide sink once; later calls keep the first. Reports that arrive
// before a sink is installed are dropped.
void install_status_sink(StatusSink sink);
// The native layer's status callback: turns the report into a NativeStatus for the sink.
void on_status(std::int32_t kind, std::int32_t code, const std::optional<std::string>& message);

}  // namespace qv::native_vpn
