#pragma once

// What the app asks of the core. Variants without data are empty structs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qv/base/secure_buffer.hpp"
#include "qv/ipc/json_form.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/split_tunnel.hpp"

namespace qv::ipc {

namespace request {

// `protocol` is the asking side's protocol number.
struct Hello {
  std::uint32_t protocol = 0;
  bool operator==(const Hello&) const = default;
};
struct GetState {
  bool operator==(const GetState&) const = default;
};
// `token` is the sign-in token; `location` the identifier of the location to connect to.
struct Connect {
  base::SecureString token;
  std::string location;
  bool operator==(const Connect&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct GetSettings {
  bool operator==(const GetSettings&) const = default;
};
struct GetTransportOptions {
  bool operator==(const GetTransportOptions&) const = default;
};
struct SetKillSwitch {
  bool enabled = false;
  bool operator==(const SetKillSwitch&) const = default;
};
struct SetFilters {
  Filters filters;
  bool operator==(const SetFilters&) const = default;
};
struct SetAutoConnectTarget {
  AutoConnectTarget target;
  bool operator==(const SetAutoConnectTarget&) const = default;
};
struct SetTransportMode {
  TransportMode mode = TransportMode::Automatic;
  bool operator==(const SetTransportMode&) const = default;
};
struct SetOpenVpnTransport {
  OpenVpnTransport transport = OpenVpnTransport::Auto;
  bool operator==(const SetOpenVpnTransport&) const = default;
};
struct SetAutoConnectNetworks {
  AutoConnectNetworks networks = AutoConnectNetworks::AnyNetwork;
  bool operator==(const SetAutoConnectNetworks&) const = default;
};
// `token`, when given, is a sign-in token.
struct SetAutoConnect {
  bool enabled = false;
  std::optional<base::SecureString> token;
  bool operator==(const SetAutoConnect&) const = default;
};
struct KeepSignIn {
  base::SecureString token;
  bool operator==(const KeepSignIn&) const = default;
};
struct SignOut {
  bool operator==(const SignOut&) const = default;
};
struct CheckForUpdate {
  bool operator==(const CheckForUpdate&) const = default;
};
struct GetUpdate {
  bool operator==(const GetUpdate&) const = default;
};
struct InstallUpdate {
  bool operator==(const InstallUpdate&) const = default;
};
struct GetAnalyzer {
  bool operator==(const GetAnalyzer&) const = default;
};
struct SetAnalyzer {
  bool enabled = false;
  bool operator==(const SetAnalyzer&) const = default;
};
struct ClearAnalyzer {
  bool operator==(const ClearAnalyzer&) const = default;
};
struct SetSplitTunnel {
  SplitTunnel split_tunnel;
  bool operator==(const SetSplitTunnel&) const = default;
};
struct GetStatistics {
  bool operator==(const GetStatistics&) const = default;
};

}  // namespace request

using Request = std::variant<
    request::Hello, request::GetState, request::Connect, request::Disconnect, request::GetSettings,
    request::GetTransportOptions, request::SetKillSwitch, request::SetFilters,
    request::SetAutoConnectTarget, request::SetTransportMode, request::SetOpenVpnTransport,
    request::SetAutoConnectNetworks, request::SetAutoConnect, request::KeepSignIn, request::SignOut,
    request::CheckForUpdate, request::GetUpdate, request::InstallUpdate, request::GetAnalyzer,
    request::SetAnalyzer, request::ClearAnalyzer, request::SetSplitTunnel, request::GetStatistics>;

// The request's form for logs: its compact JSON with every sign-in token shown as
// "<redacted>" (an absent token stays null). The only form in which a request may be logged.
std::string debug_text(const Request& request);

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::Request);
