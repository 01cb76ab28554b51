#pragma once

// What the 1.x generation installed and the app removes: the fixed catalogue, completed with
// the window and approval keys of the 1.x defaults.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/from_1x/property_list.hpp"

namespace qv::from_1x {

inline constexpr std::string_view kHelperLabel = "com.bransk.quorvel.direct.killswitch-helper";
inline constexpr std::string_view kGroup = "group.com.bransk.quorvel.direct.vpn";
inline constexpr std::string_view kKeychainService = "com.quorvel.direct.vpn";
inline constexpr std::string_view kAccessGroup = "Q4K2P8ZT3N.com.quorvel.direct.vpn";

namespace leftover {

struct KeychainItem {
  std::string service, account, access_group;
  friend bool operator==(const KeychainItem&, const KeychainItem&) = default;
};
struct DefaultsKey {
  std::string key;
  friend bool operator==(const DefaultsKey&, const DefaultsKey&) = default;
};
struct SuiteKey {
  std::string suite, key;
  friend bool operator==(const SuiteKey&, const SuiteKey&) = default;
};
struct GroupFile {
  std::string group, file;
  friend bool operator==(const GroupFile&, const GroupFile&) = default;
};
struct File {
  std::string path;
  bool privileged = false;
  friend bool operator==(const File&, const File&) = default;
};
struct LaunchdService {
  std::string label;
  friend bool operator==(const LaunchdService&, const LaunchdService&) = default;
};
struct Directory {
  std::string path;
  bool privileged = false;
  friend bool operator==(const Directory&, const Directory&) = default;
};
struct PfAnchor {
  std::string anchor;
  friend bool operator==(const PfAnchor&, const PfAnchor&) = default;
};

}  // namespace leftover

using Leftover = std::variant<leftover::KeychainItem, leftover::DefaultsKey, leftover::SuiteKey,
                              leftover::GroupFile, leftover::File, leftover::LaunchdService,
                              leftover::Directory, leftover::PfAnchor>;

// The catalogue; `defaults` adds its keys that begin with "SystemExtensionApproved" or
// "NSWindow Frame SwiftUI.", each group in byte order.
std::vector<Leftover> legacy_leftovers(const PlistDictionary& defaults);

}  // namespace qv::from_1x
