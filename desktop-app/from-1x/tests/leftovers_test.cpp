/*
 * Pins the exact list that legacy_leftovers returns, including its order. One test covers the
 * fixed entries that come back for any input; the other covers the extra DefaultsKey entries added
 * for keys present in the user's dictionary. The removal code takes its work from this same list,
 * so a changed path or label here changes what is removed.
 */
#include "qv/from_1x/leftovers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::from_1x {
namespace {

using namespace leftover;

// Gives each name the value true; the order passed in is kept, so a test can supply unsorted keys.
PlistDictionary keys(std::initializer_list<const char*> names) {
  PlistDictionary dictionary;
  for (const char* name : names) dictionary.emplace_back(name, PlistValue{true});
  return dictionary;
}

TEST(LegacyLeftovers, TheFixedCatalogue) {
  const std::string helper = "com.bransk.quorvel.direct.killswitch-helper";
  const std::string group = "group.com.bransk.quorvel.direct.vpn";
  const std::vector<Leftover> expected = {
      KeychainItem{"com.quorvel.direct.vpn", "refresh_token", "Q4K2P8ZT3N.com.quorvel.direct.vpn"},
      DefaultsKey{"vpn.tunnel.gatewayIP"},
      DefaultsKey{"vpn.config.api.base_url"},
      DefaultsKey{"vpn.splitTunneling.matchDomainsDisallowedSigningIdentifiers"},
      SuiteKey{group, "SavedExcludedApps"},
      SuiteKey{group, "SplitTunnelConfigVersion"},
      GroupFile{group, "ExcludedApps.json"},
      LaunchdService{helper},
      PfAnchor{"com.apple/250.quorvel.killswitch"},
      PfAnchor{"com.apple/250.quorvel.splittunnel"},
      File{"/Library/LaunchDaemons/" + helper + ".plist", true},
      File{"/Library/PrivilegedHelperTools/" + helper, true},
      File{"/private/etc/sudoers.d/quorvel-vpn", true},
      File{"/tmp/quorvel_killswitch_rules.conf", true},
      File{"/tmp/quorvel_split_tunnel_rules.conf", true},
      Directory{"/Library/Application Support/Quorvel/HelperStaging", true},
      Directory{"/Library/Application Support/Quorvel", true},
  };
  // With no keys given, the result is the bare catalogue. The whole vector is compared, so order
  // and the flags of files and folders count too.
  EXPECT_EQ(legacy_leftovers({}), expected);
  EXPECT_EQ(std::get<DefaultsKey>(expected[3]).key.size(), 59u);
  // Keys that match no prefix add nothing.
  EXPECT_EQ(legacy_leftovers(keys({"security.killSwitch", "NSWindow Frame SwiftUI"})), expected);
}

// SystemExtensionApproved matches even without a suffix, while the window prefix includes its
// final dot, as the previous test shows by adding the name without it.
TEST(LegacyLeftovers, PrefixGroupsAreSortedAndCaseSensitive) {
  const auto list = legacy_leftovers(keys({
      "NSWindow Frame SwiftUI.z",
      "SystemExtensionApproved.b",
      "systemExtensionApproved.c",
      "SystemExtensionApproved",
      "NSWindow Frame SwiftUI.",
      "SystemExtensionApproved.a",
  }));
  // 17 fixed entries plus five matches. The sixth key starts with a small s and is left out.
  ASSERT_EQ(list.size(), 22u);
  // The matches are inserted after the keychain item and the three fixed defaults keys, at indexes
  // 4 to 8. Sorting happens within a prefix group only, so the window keys follow the
  // SystemExtensionApproved keys although N sorts before S.
  const std::vector<Leftover> added(list.begin() + 4, list.begin() + 9);
  EXPECT_THAT(added, ::testing::ElementsAre(DefaultsKey{"SystemExtensionApproved"},
                                            DefaultsKey{"SystemExtensionApproved.a"},
                                            DefaultsKey{"SystemExtensionApproved.b"},
                                            DefaultsKey{"NSWindow Frame SwiftUI."},
                                            DefaultsKey{"NSWindow Frame SwiftUI.z"}));
  EXPECT_EQ(list[9],
            Leftover(SuiteKey{"group.com.bransk.quorvel.direct.vpn", "SavedExcludedApps"}));
}

}  // namespace
}  // namespace qv::from_1x
