#pragma once

// Where the VPN connection stands, as the core reports it and the app shows it. Values
// compare equal when their variants and all their keys are equal, arrays in order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv/ipc/json_form.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/ipc/settings.hpp"

namespace qv::ipc {

// Why the stealth (Tessline) transport carries the tunnel.
enum class StealthReason { Chosen, WireGuardBlocked, RememberedNetwork };

template <>
struct EnumNames<StealthReason> {
  static constexpr std::string_view record = "enum StealthReason";
  static constexpr std::array<std::string_view, 3> values = {"chosen", "wire_guard_blocked",
                                                             "remembered_network"};
};

// The transport that carries the tunnel; `WireGuard` is the default.
namespace transport_info {

struct WireGuard {
  bool operator==(const WireGuard&) const = default;
};
struct Stealth {
  StealthReason reason = StealthReason::Chosen;
  bool operator==(const Stealth&) const = default;
};
struct OpenVpn {
  bool operator==(const OpenVpn&) const = default;
};
struct Ikev2 {
  bool operator==(const Ikev2&) const = default;
};

}  // namespace transport_info

using TransportInfo = std::variant<transport_info::WireGuard, transport_info::Stealth,
                                   transport_info::OpenVpn, transport_info::Ikev2>;

// Whether split tunnelling applies to a connection; `Off` is the default.
namespace split_status {

struct Off {
  bool operator==(const Off&) const = default;
};
struct Active {
  bool operator==(const Active&) const = default;
};
// The rules were not applied; `message` says why.
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};

}  // namespace split_status

using SplitStatus = std::variant<split_status::Off, split_status::Active, split_status::Failed>;

// The state of one further location of a connection to several locations.
namespace location_state {

struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  std::string server;
  std::string internal_ipv4;
  bool operator==(const Connected&) const = default;
};
struct Reconnecting {
  std::string reason;
  bool operator==(const Reconnecting&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};

}  // namespace location_state

using LocationState = std::variant<location_state::Connecting, location_state::Connected,
                                   location_state::Reconnecting, location_state::Failed>;

struct LocationStatus {
  std::string location;
  LocationState state;

  bool operator==(const LocationStatus&) const = default;
};

// The details of an established connection. `split`, `locations` and `transport` take
// their defaults when missing on input; every key is always written.
struct ConnectionInfo {
  std::string location;
  std::string server;
  std::string server_endpoint;
  std::string internal_ipv4;
  std::optional<std::string> internal_ipv6;
  std::vector<std::string> dns_servers;
  SplitStatus split;
  std::vector<LocationStatus> locations;
  TransportInfo transport;
  // Whole seconds since 1970-01-01 00:00 UTC.
  std::uint64_t connected_at = 0;

  bool operator==(const ConnectionInfo&) const = default;
};

namespace tunnel_state {

// No tunnel; traffic flows outside the VPN.
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
// A connection attempt to `location` runs.
struct Connecting {
  std::string location;
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  ConnectionInfo info;
  bool operator==(const Connected&) const = default;
};
// The connection to `location` was lost and is being made again; `reason` says why.
struct Reconnecting {
  std::string location;
  std::string reason;
  bool operator==(const Reconnecting&) const = default;
};
struct Disconnecting {
  bool operator==(const Disconnecting&) const = default;
};
// The kill switch blocks all traffic; `reason` says why, and `problem` names the cause when a
// connect failed.
struct Blocked {
  std::string reason;
  std::optional<Problem> problem = std::nullopt;
  bool operator==(const Blocked&) const = default;
};

}  // namespace tunnel_state

using TunnelState =
    std::variant<tunnel_state::Disconnected, tunnel_state::Connecting, tunnel_state::Connected,
                 tunnel_state::Reconnecting, tunnel_state::Disconnecting, tunnel_state::Blocked>;

// One transport that the user can choose, with the name the app shows for it.
struct TransportOption {
  TransportMode mode = TransportMode::Automatic;
  std::string name;

  bool operator==(const TransportOption&) const = default;
};

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::TransportInfo);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::SplitStatus);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::LocationState);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::LocationStatus);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::ConnectionInfo);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::TunnelState);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::TransportOption);
