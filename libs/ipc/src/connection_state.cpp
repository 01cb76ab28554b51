/*
 * Describes the connection state, from the whole tunnel down to single locations, for the shared
 * JSON code. Plain records have a name and a key list. For a variant, the alias has only a name,
 * and each alternative has its own schema with the tag that identifies it. TunnelState::Connected
 * leads to ConnectionInfo, which in turn holds the transport, the split status and the list of
 * locations. The macros at the end define the JSON forms of the outer types.
 */
#include "qv/ipc/connection_state.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

// The alias lists no alternatives here; their tags stand in the schemas of the alternative structs
// below.
template <>
struct Schema<TransportInfo> {
  static constexpr std::string_view name = "internally tagged enum TransportInfo";
};
// An alternative without fields needs only its tag, so it has neither a name nor a key list.
template <>
struct Schema<transport_info::WireGuard> {
  static constexpr std::string_view tag = "wire_guard";
};
template <>
struct Schema<transport_info::Stealth> {
  // An alternative with fields adds a name and a key list to its tag.
  static constexpr std::string_view tag = "stealth";
  static constexpr std::string_view name = "struct variant TransportInfo::Stealth";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("reason", r.reason, kRequired);
  }
};
template <>
struct Schema<transport_info::OpenVpn> {
  // Written without an underscore, like the "openvpn" of TransportMode but unlike
  // "open_vpn_failed" in Problem.
  static constexpr std::string_view tag = "openvpn";
};
template <>
struct Schema<transport_info::Ikev2> {
  static constexpr std::string_view tag = "ikev2";
};

template <>
struct Schema<SplitStatus> {
  static constexpr std::string_view name = "internally tagged enum SplitStatus";
};
template <>
struct Schema<split_status::Off> {
  static constexpr std::string_view tag = "off";
};
template <>
struct Schema<split_status::Active> {
  static constexpr std::string_view tag = "active";
};
template <>
struct Schema<split_status::Failed> {
  // LocationState uses the tag "failed" too. The two do not clash, because each tag belongs to a
  // separate struct and is read within its own enum.
  static constexpr std::string_view tag = "failed";
  static constexpr std::string_view name = "struct variant SplitStatus::Failed";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("message", r.message, kRequired);
  }
};

template <>
struct Schema<LocationState> {
  static constexpr std::string_view name = "internally tagged enum LocationState";
};
template <>
struct Schema<location_state::Connecting> {
  // Carries no location, unlike the "connecting" of TunnelState: the enclosing LocationStatus
  // already names it.
  static constexpr std::string_view tag = "connecting";
};
template <>
struct Schema<location_state::Connected> {
  static constexpr std::string_view tag = "connected";
  static constexpr std::string_view name = "struct variant LocationState::Connected";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("server", r.server, kRequired);
    visit("internal_ipv4", r.internal_ipv4, kRequired);
  }
};
template <>
struct Schema<location_state::Reconnecting> {
  static constexpr std::string_view tag = "reconnecting";
  static constexpr std::string_view name = "struct variant LocationState::Reconnecting";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("reason", r.reason, kRequired);
  }
};
template <>
struct Schema<location_state::Failed> {
  static constexpr std::string_view tag = "failed";
  static constexpr std::string_view name = "struct variant LocationState::Failed";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("message", r.message, kRequired);
  }
};

template <>
struct Schema<LocationStatus> {
  static constexpr std::string_view name = "struct LocationStatus";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("location", r.location, kRequired);
    // The state is a tagged object of its own under this key, so its fields do not mix with
    // `location`.
    visit("state", r.state, kRequired);
  }
};

template <>
struct Schema<ConnectionInfo> {
  static constexpr std::string_view name = "struct ConnectionInfo";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("location", r.location, kRequired);
    visit("server", r.server, kRequired);
    visit("server_endpoint", r.server_endpoint, kRequired);
    visit("internal_ipv4", r.internal_ipv4, kRequired);
    visit("internal_ipv6", r.internal_ipv6, kOptional);
    visit("dns_servers", r.dns_servers, kRequired);
    // These three keys are marked kDefaulted while most others here are kRequired, so a message
    // without them can still be read.
    visit("split", r.split, kDefaulted);
    visit("locations", r.locations, kDefaulted);
    visit("transport", r.transport, kDefaulted);
    visit("connected_at", r.connected_at, kRequired);
  }
};

template <>
struct Schema<TunnelState> {
  static constexpr std::string_view name = "internally tagged enum TunnelState";
};
template <>
struct Schema<tunnel_state::Disconnected> {
  static constexpr std::string_view tag = "disconnected";
};
template <>
struct Schema<tunnel_state::Connecting> {
  static constexpr std::string_view tag = "connecting";
  static constexpr std::string_view name = "struct variant TunnelState::Connecting";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("location", r.location, kRequired);
  }
};
template <>
struct Schema<tunnel_state::Connected> {
  static constexpr std::string_view tag = "connected";
  static constexpr std::string_view name = "struct variant TunnelState::Connected";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // The details sit one level down, under "info", and not beside the tag.
    visit("info", r.info, kRequired);
  }
};
template <>
struct Schema<tunnel_state::Reconnecting> {
  static constexpr std::string_view tag = "reconnecting";
  static constexpr std::string_view name = "struct variant TunnelState::Reconnecting";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // Both keys are needed here, whereas the "reconnecting" of a single location carries only the
    // reason.
    visit("location", r.location, kRequired);
    visit("reason", r.reason, kRequired);
  }
};
template <>
struct Schema<tunnel_state::Disconnecting> {
  static constexpr std::string_view tag = "disconnecting";
};
template <>
struct Schema<tunnel_state::Blocked> {
  static constexpr std::string_view tag = "blocked";
  static constexpr std::string_view name = "struct variant TunnelState::Blocked";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("reason", r.reason, kRequired);
    // An empty problem is left out of the written form, unlike the one in response::Error, which
    // is written as null.
    visit("problem", r.problem, kOmittedWhenEmpty);
  }
};

template <>
struct Schema<TransportOption> {
  static constexpr std::string_view name = "struct TransportOption";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("mode", r.mode, kRequired);
    visit("name", r.name, kRequired);
  }
};

}  // namespace qv::ipc::detail

// Only the variants and plain records are listed; the alternatives are reached through their
// variant and get no form of their own here.
QV_IPC_DEFINE_JSON_FORM(qv::ipc::TransportInfo)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::SplitStatus)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::LocationState)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::LocationStatus)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::ConnectionInfo)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::TunnelState)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::TransportOption)
