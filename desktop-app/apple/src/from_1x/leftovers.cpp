/*
 * Lists, as typed records, what an earlier installation may have left behind, from keychain and
 * preference entries to files, a launchd service and packet-filter anchors. It only builds the
 * list and removes nothing itself. The entries are fixed names, except for the preference keys
 * matched by prefix in the defaults passed in.
 */
#include "qv/from_1x/leftovers.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qv::apple::from_1x {
namespace {

std::vector<std::string> keys_beginning_with(const PlistDictionary& defaults,
                                             std::string_view prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : defaults) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  // Sorting makes the result independent of the order in which the dictionary iterates.
  std::ranges::sort(keys);
  return keys;
}

}  // namespace

std::vector<Leftover> legacy_leftovers(const PlistDictionary& defaults) {
  using namespace leftover;
  std::vector<Leftover> list;
  list.emplace_back(
      KeychainItem{std::string(kKeychainService), "refresh_token", std::string(kAccessGroup)});
  for (const char* key : {"vpn.tunnel.gatewayIP", "vpn.config.api.base_url",
                          "vpn.splitTunneling.matchDomainsDisallowedSigningIdentifiers"}) {
    // Listed whether or not the defaults hold the key, unlike the prefix matches below.
    list.emplace_back(DefaultsKey{key});
  }
  for (const char* prefix : {"SystemExtensionApproved", "NSWindow Frame SwiftUI."}) {
    for (auto& key : keys_beginning_with(defaults, prefix)) list.emplace_back(DefaultsKey{key});
  }
  for (const char* key : {"SavedExcludedApps", "SplitTunnelConfigVersion"}) {
    list.emplace_back(SuiteKey{std::string(kGroup), key});
  }
  list.emplace_back(GroupFile{std::string(kGroup), "ExcludedApps.json"});
  list.emplace_back(LaunchdService{std::string(kHelperLabel)});
  list.emplace_back(PfAnchor{"com.apple/250.quorvel.killswitch"});
  list.emplace_back(PfAnchor{"com.apple/250.quorvel.splittunnel"});
  for (auto path : {fmt::format("/Library/LaunchDaemons/{}.plist", kHelperLabel),
                    fmt::format("/Library/PrivilegedHelperTools/{}", kHelperLabel),
                    std::string("/private/etc/sudoers.d/quorvel-vpn"),
                    std::string("/tmp/quorvel_killswitch_rules.conf"),
                    std::string("/tmp/quorvel_split_tunnel_rules.conf")}) {
    // Elements of a braced list are const, so path is a copy and the move empties only that copy.
    list.emplace_back(File{std::move(path), true});
  }
  // The inner directory comes before its parent, so going through the list in order reaches it
  // first.
  list.emplace_back(Directory{"/Library/Application Support/Quorvel/HelperStaging", true});
  list.emplace_back(Directory{"/Library/Application Support/Quorvel", true});
  return list;
}

}  // namespace qv::apple::from_1x
