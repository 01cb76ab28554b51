#pragma once

// The user's split-tunnel rules. Every key of these records takes a default when missing;
// the records neither sort, trim nor check their texts.

#include <optional>
#include <string>
#include <vector>

#include "qv/ipc/json_form.hpp"

namespace qv::ipc {

enum class SplitMode { Include, Exclude, MultiLocation };

template <>
struct EnumNames<SplitMode> {
  static constexpr std::string_view record = "enum SplitMode";
  static constexpr std::array<std::string_view, 3> values = {"include", "exclude",
                                                             "multi_location"};
};

// An app named by its place and identity. `designated_requirement` is the only key of the
// settings records that accepts null.
struct AppSignature {
  std::string path;
  std::string id;
  std::optional<std::string> designated_requirement;

  bool operator==(const AppSignature&) const = default;
};

// A location paired with apps, for the mode "multi_location".
struct LocationGroup {
  std::string location;
  std::vector<std::string> apps;

  bool operator==(const LocationGroup&) const = default;
};

// `domains`, `ip_ranges` and `app_signatures` are left out of the written form when empty.
struct SplitTunnel {
  bool enabled = false;
  SplitMode mode = SplitMode::Include;
  std::vector<std::string> apps;
  std::vector<LocationGroup> groups;
  std::vector<std::string> domains;
  std::vector<std::string> ip_ranges;
  std::vector<AppSignature> app_signatures;

  bool operator==(const SplitTunnel&) const = default;
};

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::AppSignature);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::LocationGroup);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::SplitTunnel);
