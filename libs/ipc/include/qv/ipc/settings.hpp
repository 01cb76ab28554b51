#pragma once

// The user's VPN settings as one record. A default-constructed `Settings` is the default
// record: the values that a present record takes for its missing keys.

#include <string>
#include <variant>

#include "qv/ipc/json_form.hpp"
#include "qv/ipc/split_tunnel.hpp"

namespace qv::ipc {

// The transport the user chose. The service API's protocol names ("wireguard") are not
// values of this enum.
enum class TransportMode { Automatic, WireGuard, Stealth, OpenVpn, Ikev2 };

template <>
struct EnumNames<TransportMode> {
  static constexpr std::string_view record = "enum TransportMode";
  static constexpr std::array<std::string_view, 5> values = {"automatic", "wire_guard", "stealth",
                                                             "openvpn", "ikev2"};
};

// The carrier of OpenVPN.
enum class OpenVpnTransport { Auto, Udp, Tcp };

template <>
struct EnumNames<OpenVpnTransport> {
  static constexpr std::string_view record = "enum OpenVpnTransport";
  static constexpr std::array<std::string_view, 3> values = {"auto", "udp", "tcp"};
};

// The networks on which auto-connect acts.
enum class AutoConnectNetworks { UnsecuredWifi, AnyWifi, AnyNetwork };

template <>
struct EnumNames<AutoConnectNetworks> {
  static constexpr std::string_view record = "enum AutoConnectNetworks";
  static constexpr std::array<std::string_view, 3> values = {"unsecured_wifi", "any_wifi",
                                                             "any_network"};
};

// The three protection filters; each is off when missing.
struct Filters {
  bool ad_block = false;
  bool anti_malware = false;
  bool family_safe_mode = false;

  bool operator==(const Filters&) const = default;
};

// Where auto-connect goes.
namespace auto_connect_target {

// The location of the last connection.
struct LastLocation {
  bool operator==(const LastLocation&) const = default;
};

// A location of the same kind as a `connect` request carries.
struct Location {
  std::string location;

  bool operator==(const Location&) const = default;
};

}  // namespace auto_connect_target

using AutoConnectTarget =
    std::variant<auto_connect_target::LastLocation, auto_connect_target::Location>;

struct Settings {
  bool kill_switch = false;
  bool auto_connect = false;
  AutoConnectTarget auto_connect_target = auto_connect_target::LastLocation{};
  AutoConnectNetworks auto_connect_networks = AutoConnectNetworks::AnyNetwork;
  Filters filters;
  SplitTunnel split_tunnel;
  TransportMode transport_mode = TransportMode::WireGuard;
  OpenVpnTransport openvpn_transport = OpenVpnTransport::Auto;

  bool operator==(const Settings&) const = default;
};

// Reading `Settings` from the keys of an enclosing object: binds the eight keys to
// `reader`, which the enclosing record opened and finishes; missing keys keep the values
// that `settings` holds (the defaults for a default record), and every other key is left
// to the enclosing record. `settings` must outlive `reader.finish()`.
void bind_settings_keys(json::RecordReader& reader, Settings& settings);

// Appends the eight entries of `settings`, in their order, to the object `enclosing`.
void write_settings_keys(const Settings& settings, json::Json& enclosing);

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::Filters);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::AutoConnectTarget);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::Settings);
