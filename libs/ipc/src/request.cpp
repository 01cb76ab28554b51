/*
 * Turns requests into JSON and back, and renders them as text with the sign-in token masked.
 * Reading compares "type" with the tags of the Request alternatives, and the index of the match
 * selects the reader for that alternative's body. That index follows the order of the
 * std::variant, so the order of the tables here does not matter, but tags must be unique and an
 * alternative without a table does not compile. debug_text goes through the same writer and edits
 * the resulting JSON.
 */
#include "qv/ipc/request.hpp"

#include <string>

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<Request> {
  static constexpr std::string_view name = "internally tagged enum Request";
};
template <>
struct Schema<request::Hello> {
  static constexpr std::string_view tag = "hello";
  static constexpr std::string_view name = "struct variant Request::Hello";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("protocol", r.protocol, kRequired);
  }
};
// A request without keys is just {"type":"get_state"}. Giving such a struct a field means adding
// both name and keys here; until then the static_assert in read_alternative stops the build,
// because the struct is no longer empty.
template <>
struct Schema<request::GetState> {
  static constexpr std::string_view tag = "get_state";
};
template <>
struct Schema<request::Connect> {
  static constexpr std::string_view tag = "connect";
  static constexpr std::string_view name = "struct variant Request::Connect";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // debug_text finds the token by this exact key, so renaming it here would put the token into
    // the debug text.
    visit("token", r.token, kRequired);
    visit("location", r.location, kRequired);
  }
};
template <>
struct Schema<request::Disconnect> {
  static constexpr std::string_view tag = "disconnect";
};
template <>
struct Schema<request::GetSettings> {
  static constexpr std::string_view tag = "get_settings";
};
template <>
struct Schema<request::GetTransportOptions> {
  static constexpr std::string_view tag = "get_transport_options";
};
template <>
struct Schema<request::SetKillSwitch> {
  static constexpr std::string_view tag = "set_kill_switch";
  static constexpr std::string_view name = "struct variant Request::SetKillSwitch";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("enabled", r.enabled, kRequired);
  }
};
template <>
struct Schema<request::SetFilters> {
  static constexpr std::string_view tag = "set_filters";
  static constexpr std::string_view name = "struct variant Request::SetFilters";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // The key is required, but the keys inside Filters are defaulted. So
    // {"type":"set_filters","filters":{}} is accepted and yields a Filters with default values,
    // with nothing taken over from the current settings.
    visit("filters", r.filters, kRequired);
  }
};
template <>
struct Schema<request::SetAutoConnectTarget> {
  static constexpr std::string_view tag = "set_auto_connect_target";
  static constexpr std::string_view name = "struct variant Request::SetAutoConnectTarget";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // The target is itself a tagged enum, which gives
    // {"type":"set_auto_connect_target","target":{"type":"last_location"}}.
    visit("target", r.target, kRequired);
  }
};
template <>
struct Schema<request::SetTransportMode> {
  static constexpr std::string_view tag = "set_transport_mode";
  static constexpr std::string_view name = "struct variant Request::SetTransportMode";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("mode", r.mode, kRequired);
  }
};
template <>
struct Schema<request::SetOpenVpnTransport> {
  static constexpr std::string_view tag = "set_openvpn_transport";
  static constexpr std::string_view name = "struct variant Request::SetOpenVpnTransport";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("transport", r.transport, kRequired);
  }
};
template <>
struct Schema<request::SetAutoConnectNetworks> {
  static constexpr std::string_view tag = "set_auto_connect_networks";
  static constexpr std::string_view name = "struct variant Request::SetAutoConnectNetworks";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("networks", r.networks, kRequired);
  }
};
template <>
struct Schema<request::SetAutoConnect> {
  static constexpr std::string_view tag = "set_auto_connect";
  static constexpr std::string_view name = "struct variant Request::SetAutoConnect";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("enabled", r.enabled, kRequired);
    // The field has to be a std::optional, since the kOptional overloads take nothing else. A
    // missing key and null both read as no token, and no token is written as null:
    // {"type":"set_auto_connect","enabled":false,"token":null}.
    visit("token", r.token, kOptional);
  }
};
template <>
struct Schema<request::KeepSignIn> {
  static constexpr std::string_view tag = "keep_sign_in";
  static constexpr std::string_view name = "struct variant Request::KeepSignIn";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("token", r.token, kRequired);
  }
};
template <>
struct Schema<request::SignOut> {
  static constexpr std::string_view tag = "sign_out";
};
template <>
struct Schema<request::CheckForUpdate> {
  static constexpr std::string_view tag = "check_for_update";
};
template <>
struct Schema<request::GetUpdate> {
  static constexpr std::string_view tag = "get_update";
};
template <>
struct Schema<request::InstallUpdate> {
  static constexpr std::string_view tag = "install_update";
};
template <>
struct Schema<request::GetAnalyzer> {
  static constexpr std::string_view tag = "get_analyzer";
};
template <>
struct Schema<request::SetAnalyzer> {
  static constexpr std::string_view tag = "set_analyzer";
  static constexpr std::string_view name = "struct variant Request::SetAnalyzer";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("enabled", r.enabled, kRequired);
  }
};
template <>
struct Schema<request::ClearAnalyzer> {
  static constexpr std::string_view tag = "clear_analyzer";
};
template <>
struct Schema<request::SetSplitTunnel> {
  static constexpr std::string_view tag = "set_split_tunnel";
  static constexpr std::string_view name = "struct variant Request::SetSplitTunnel";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("split_tunnel", r.split_tunnel, kRequired);
  }
};
template <>
struct Schema<request::GetStatistics> {
  static constexpr std::string_view tag = "get_statistics";
};

}  // namespace qv::ipc::detail

namespace qv::ipc {

// Works on a freshly written JSON copy, so the request keeps its token. A connect request comes
// out with "token":"<redacted>" and its location readable. A new request that carries a sign-in
// token must use the same key at the same level, because nested objects are not searched.
std::string debug_text(const Request& request) {
  // Every sign-in token of a request travels under the key "token" at the top level of
  // its body; an absent one stays null.
  json::Json written = json::write(request);
  // Requests without a token key reach end() and pass through unchanged. The null check keeps "no
  // token given" distinguishable from "token hidden" in the text.
  if (auto token = written.find("token"); token != written.end() && !token->is_null()) {
    *token = "<redacted>";
  }
  return json::compact(written);
}

}  // namespace qv::ipc

// Must stay outside the namespaces, because the macro defines members of qv::json::Codec by their
// qualified names.
QV_IPC_DEFINE_JSON_FORM(qv::ipc::Request)
