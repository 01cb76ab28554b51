/*
 * These tests drive a SplitProxyLink through tunnelApplied and tunnelEnded, and watch two results:
 * the address ranges it reports as inside, and the calls it makes on the registered proxy.
 * Applying tunnel settings yields ranges, while block settings or the end of the tunnel clear
 * them. A change of ranges reaches the proxy as insideChanged, and an end by the user as
 * cancelProxy instead.
 */
#include "qv/tunnel_extension/split_proxy_link.hpp"

#include <gtest/gtest.h>

namespace qv::tunnel_extension {
namespace {

struct CountingProxy : SplitProxy {
  void cancelProxy() override { ++cancels; }
  void insideChanged() override { ++changes; }
  int cancels = 0;
  int changes = 0;
};

TunnelSettings settings(std::string mode, std::vector<std::string> addresses,
                        std::vector<std::string> dns) {
  TunnelSettings settings;
  settings.mode = std::move(mode);
  settings.remoteAddress = "198.51.100.7";
  settings.addresses = std::move(addresses);
  settings.dnsServers = std::move(dns);
  return settings;
}

// Holds one malformed address and one malformed DNS entry among good ones, to show that a bad
// entry is skipped without losing the rest.
const TunnelSettings kTunnel = settings(
    "tunnel", {"10.2.0.5/32", "fd00:7176:726c::1/128", "bad/99"}, {"10.2.0.1", "not/an/address"});

TEST(SplitProxyLinkTest, TunnelSettingsGiveTheInsideRangesAndBlockSettingsClearThem) {
  SplitProxyLink link;
  EXPECT_EQ(link.inside(), std::nullopt);
  link.tunnelApplied(kTunnel);
  EXPECT_EQ(link.inside(), (std::vector<Cidr>{{"10.2.0.5", 32, false},
                                              {"fd00:7176:726c::1", 128, true},
                                              {"10.2.0.1", 32, false}}));
  link.tunnelApplied(settings("block", {"10.255.255.254/32"}, {}));
  EXPECT_EQ(link.inside(), std::nullopt);
}

TEST(SplitProxyLinkTest, OnlyAStopByTheUserCancelsTheRegisteredProxy) {
  SplitProxyLink link;
  link.tunnelEnded(true);  // no proxy registered: nothing to cancel

  auto proxy = std::make_shared<CountingProxy>();
  link.setProxy(proxy);
  link.tunnelApplied(kTunnel);
  link.tunnelEnded(false);
  EXPECT_EQ(link.inside(), std::nullopt);
  EXPECT_EQ(proxy->cancels, 0);

  link.tunnelApplied(kTunnel);
  link.tunnelEnded(true);
  EXPECT_EQ(link.inside(), std::nullopt);
  EXPECT_EQ(proxy->cancels, 1);

  // Unregisters the proxy, so the user's stop below has nobody to cancel and the count stays at 1.
  link.setProxy({});
  link.tunnelEnded(true);
  EXPECT_EQ(proxy->cancels, 1);
}

TEST(SplitProxyLinkTest, TheProxyIsToldOnlyWhenTheInsideRangesChange) {
  SplitProxyLink link;
  auto proxy = std::make_shared<CountingProxy>();
  link.setProxy(proxy);
  link.tunnelApplied(kTunnel);
  link.tunnelApplied(kTunnel);  // the same ranges again
  EXPECT_EQ(proxy->changes, 1);
  link.tunnelApplied(settings("block", {}, {}));
  EXPECT_EQ(proxy->changes, 2);
  link.tunnelEnded(false);  // nothing was inside any more
  EXPECT_EQ(proxy->changes, 2);
  link.tunnelApplied(kTunnel);
  link.tunnelEnded(false);
  // Two more changes: ranges appear (3), then vanish (4).
  EXPECT_EQ(proxy->changes, 4);
  link.tunnelApplied(kTunnel);
  link.tunnelEnded(true);  // a cancel, not a change
  EXPECT_EQ(proxy->changes, 5);
  EXPECT_EQ(proxy->cancels, 1);
}

}  // namespace
}  // namespace qv::tunnel_extension
