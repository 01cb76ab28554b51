/*
 * Builds the list of things a 1.x installation can leave behind on a Mac, from a keychain item and
 * defaults keys to files, folders, a launchd service and packet filter anchors. Fixed entries are
 * listed without a check that they exist; the defaults dictionary is consulted only to find keys
 * that begin with a known prefix. The code describes the items and removes nothing itself.
 */
#include "qv/from_1x/leftovers.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qv::from_1x {
namespace {

// Sorting makes the result independent of the order in which the dictionary holds its entries; a
// key stored twice comes back twice.
std::vector<std::string> keys_beginning_with(const PlistDictionary& defaults,
                                             std::string_view prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : defaults) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  std::ranges::sort(keys);
  return keys;
}

}  // namespace

std::vector<Leftover> legacy_leftovers(const PlistDictionary& defaults) {
  using namespace leftover;
  std::vector<Leftover> list;
  // Each entry is made in place and then filled: g++ 12 reports false out-of-bounds copies
  // when entries holding long texts are moved in as temporaries.
  const auto add = [&list]<class Entry>(std::in_place_type_t<Entry> kind) -> Entry& {
    // The reference points into the vector, which the next add may reallocate, so an entry must be
    // filled before another one is added.
    return std::get<Entry>(list.emplace_back(kind));
  };
  auto& item = add(std::in_place_type<KeychainItem>);
  item.service = kKeychainService;
  item.account = "refresh_token";
  item.access_group = kAccessGroup;
  for (const char* key : {"vpn.tunnel.gatewayIP", "vpn.config.api.base_url",
                          "vpn.splitTunneling.matchDomainsDisallowedSigningIdentifiers"}) {
    add(std::in_place_type<DefaultsKey>).key = key;
  }
  for (const char* prefix : {"SystemExtensionApproved", "NSWindow Frame SwiftUI."}) {
    for (auto& key : keys_beginning_with(defaults, prefix)) {
      add(std::in_place_type<DefaultsKey>).key = std::move(key);
    }
  }
  for (const char* key : {"SavedExcludedApps", "SplitTunnelConfigVersion"}) {
    auto& suite_key = add(std::in_place_type<SuiteKey>);
    suite_key.suite = kGroup;
    suite_key.key = key;
  }
  auto& group_file = add(std::in_place_type<GroupFile>);
  group_file.group = kGroup;
  group_file.file = "ExcludedApps.json";
  add(std::in_place_type<LaunchdService>).label = kHelperLabel;
  add(std::in_place_type<PfAnchor>).anchor = "com.apple/250.quorvel.killswitch";
  add(std::in_place_type<PfAnchor>).anchor = "com.apple/250.quorvel.splittunnel";
  // Elements of an initializer list are const, so the loop takes each path by value; only that
  // copy can be moved from.
  for (auto path : {fmt::format("/Library/LaunchDaemons/{}.plist", kHelperLabel),
                    fmt::format("/Library/PrivilegedHelperTools/{}", kHelperLabel),
                    std::string("/private/etc/sudoers.d/quorvel-vpn"),
                    std::string("/tmp/quorvel_killswitch_rules.conf"),
                    std::string("/tmp/quorvel_split_tunnel_rules.conf")}) {
    auto& file = add(std::in_place_type<File>);
    file.path = std::move(path);
    file.privileged = true;
  }
  // The inner folder precedes the one that contains it, so a walk in list order meets the child
  // first.
  for (const char* path : {"/Library/Application Support/Quorvel/HelperStaging",
                           "/Library/Application Support/Quorvel"}) {
    auto& folder = add(std::in_place_type<Directory>);
    folder.path = path;
    folder.privileged = true;
  }
  return list;
}

}  // namespace qv::from_1x
