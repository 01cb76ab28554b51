/*
 * Lists the JSON keys of the split tunnel records for the shared record code. Each `keys` hands a
 * visitor a key, the field behind it and a rule for when the key may be absent. Self is a template
 * parameter, so one list serves both a const record and one being filled.
 */
#include "qv/ipc/split_tunnel.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<AppSignature> {
  static constexpr std::string_view name = "struct AppSignature";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("path", r.path, kDefaulted);
    visit("id", r.id, kDefaulted);
    visit("designated_requirement", r.designated_requirement, kOptional);
  }
};

template <>
struct Schema<LocationGroup> {
  static constexpr std::string_view name = "struct LocationGroup";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("location", r.location, kDefaulted);
    visit("apps", r.apps, kDefaulted);
  }
};

template <>
struct Schema<SplitTunnel> {
  static constexpr std::string_view name = "struct SplitTunnel";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("enabled", r.enabled, kDefaulted);
    visit("mode", r.mode, kDefaulted);
    visit("apps", r.apps, kDefaulted);
    visit("groups", r.groups, kDefaulted);
    // These three lists leave no key behind when empty: a default record is written with
    // `enabled`, `mode`, `apps` and `groups` alone, while `apps` and `groups` are written even as
    // `[]`.
    visit("domains", r.domains, kOmittedWhenEmpty);
    visit("ip_ranges", r.ip_ranges, kOmittedWhenEmpty);
    visit("app_signatures", r.app_signatures, kOmittedWhenEmpty);
  }
};

}  // namespace qv::ipc::detail

QV_IPC_DEFINE_JSON_FORM(qv::ipc::AppSignature)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::LocationGroup)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::SplitTunnel)
