/*
 * Turns the settings into JSON and back, either as an object of their own or as keys inside a
 * larger object that the caller owns. Both ways use the same key table, so a key added there shows
 * up in both.
 */
#include "qv/ipc/settings.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<Filters> {
  static constexpr std::string_view name = "struct Filters";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("ad_block", r.ad_block, kDefaulted);
    visit("anti_malware", r.anti_malware, kDefaulted);
    visit("family_safe_mode", r.family_safe_mode, kDefaulted);
  }
};

template <>
struct Schema<AutoConnectTarget> {
  static constexpr std::string_view name = "internally tagged enum AutoConnectTarget";
};

template <>
struct Schema<auto_connect_target::LastLocation> {
  static constexpr std::string_view tag = "last_location";
};

template <>
struct Schema<auto_connect_target::Location> {
  static constexpr std::string_view tag = "location";
  static constexpr std::string_view name = "struct variant AutoConnectTarget::Location";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("location", r.location, kRequired);
  }
};

template <>
struct Schema<Settings> {
  static constexpr std::string_view name = "struct Settings";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("kill_switch", r.kill_switch, kDefaulted);
    visit("auto_connect", r.auto_connect, kDefaulted);
    visit("auto_connect_target", r.auto_connect_target, kDefaulted);
    visit("auto_connect_networks", r.auto_connect_networks, kDefaulted);
    visit("filters", r.filters, kDefaulted);
    visit("split_tunnel", r.split_tunnel, kDefaulted);
    visit("transport_mode", r.transport_mode, kDefaulted);
    visit("openvpn_transport", r.openvpn_transport, kDefaulted);
  }
};

}  // namespace qv::ipc::detail

namespace qv::ipc {

// Only binds the keys: the caller opens the reader and calls finish(), and settings must stay
// alive until then.
void bind_settings_keys(json::RecordReader& reader, Settings& settings) {
  detail::Schema<Settings>::keys(settings, detail::KeyReader(reader));
}

// Adds the keys directly to enclosing, beside those already there, without a "settings" level. A
// key of the same name would be overwritten.
void write_settings_keys(const Settings& settings, json::Json& enclosing) {
  detail::Schema<Settings>::keys(settings, detail::KeyWriter(enclosing));
}

}  // namespace qv::ipc

QV_IPC_DEFINE_JSON_FORM(qv::ipc::Filters)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::AutoConnectTarget)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::Settings)
