#pragma once

// What the app knows about the system's setup of the VPN: the tunnel extension's pending step
// and the state of the app's VPN configuration. Plain values; kept in the link state.

#include <optional>
#include <string>
#include <variant>

namespace qv::desktop_link {

namespace setup_step {
struct Starting {
  friend bool operator==(Starting, Starting) = default;
};
// The System Settings pane in which the user gives the approval.
enum class Pane { LoginItems, PrivacySecurity };
struct Approval {
  Pane pane = Pane::LoginItems;
  friend bool operator==(Approval, Approval) = default;
};
struct Restart {
  friend bool operator==(Restart, Restart) = default;
};
struct Move {
  friend bool operator==(Move, Move) = default;
};
struct Failed {
  std::string detail;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct VpnPermission {
  friend bool operator==(VpnPermission, VpnPermission) = default;
};
}  // namespace setup_step

// The step the user or the system has yet to take.
using SetupStep = std::variant<setup_step::Starting, setup_step::Approval, setup_step::Restart,
                               setup_step::Move, setup_step::Failed, setup_step::VpnPermission>;

enum class VpnConfigurationState { Checking, NotAdded, Refused, Ready };

struct Permissions {
  std::optional<SetupStep> extension;
  VpnConfigurationState vpn_configuration = VpnConfigurationState::Checking;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct SetupStatus {
  bool connected = false;
  std::optional<std::string> error;
  std::optional<SetupStep> setup;
  std::optional<Permissions> permissions;
  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

}  // namespace qv::desktop_link
