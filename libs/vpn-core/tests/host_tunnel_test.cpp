/*
 * Drives Host through a fake whose scripted results answer each apply and which records the JSON
 * it was given. A test loads apply_results, calls establish, block or apply_tunnel, and then
 * compares the result, the recorded JSON and the tunnel that Host remembers. A pipe's descriptor
 * takes the place of the utun device, so ownership shows in which descriptors are still open
 * afterwards.
 */
#include <gtest/gtest.h>

#include "host_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/host.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn_core::host {
namespace {

using testing::closes_on_exec;
using testing::FakeHost;
using testing::is_open;
using testing::open_descriptors;
using testing::Pipe;
using testing::wireguard_config;

// The table below expects this same error for -1, -3 and INT32_MIN; QV_APPLY_ANOTHER_VPN is the
// one negative result there with an error of its own.
const vpn::Error kRefused = vpn::Error::Platform{"the system refused the tunnel's settings"};

class HostTunnelTest : public ::testing::Test {
 protected:
  // Host takes the switch from the settings it was last given, so call this before establish or
  // block for the change to reach the applied JSON.
  void set_kill_switch(bool on) {
    ipc::Settings settings;
    settings.kill_switch = on;
    host.settings_changed(settings);
  }

  FakeHost fake;
  base::VirtualClock clock;
  // Built from the fake's callbacks and the clock, so both must stay declared above it; it is then
  // also destroyed before them.
  Host host{fake.callbacks(), "/nonexistent/vpn/split.json", clock};
  Pipe pipe;
  const tunnel::TunnelConfig config =
      wireguard_config({"10.2.0.2/32"}, {"0.0.0.0/0"}, {"10.2.0.1"}, "203.0.113.5:51820", 1380);
};

TEST_F(HostTunnelTest, EstablishHandsOverAnOwnedDuplicateAndRemembersTheTunnel) {
  fake.apply_results = {pipe.tunnel()};
  int duplicate_fd = -1;
  {
    // The inner scope ends the descriptor's life. Its number is saved outside so that the closing
    // can be checked afterwards.
    auto descriptor = host.establish(config);
    ASSERT_TRUE(descriptor.has_value()) << descriptor.error().text();
    duplicate_fd = descriptor->get();
    EXPECT_NE(duplicate_fd, pipe.tunnel());
    EXPECT_TRUE(closes_on_exec(duplicate_fd));
  }
  EXPECT_FALSE(is_open(duplicate_fd)) << "the duplicate closes with its owner";
  EXPECT_TRUE(is_open(pipe.tunnel())) << "the host's descriptor is never closed by the core";

  const NetworkSettings expected = wireguard_settings(config, false);
  ASSERT_EQ(fake.applied.size(), 1u);
  EXPECT_EQ(fake.applied[0], to_json(expected));
  EXPECT_EQ(host.applied_tunnel(), (Applied{expected, expected}));
}

TEST_F(HostTunnelTest, NegativeResultsAreRefusalsOrAnotherVpn) {
  const struct {
    std::int32_t result;
    vpn::Error error;
  } cases[] = {
      {-1, kRefused},
      {QV_APPLY_ANOTHER_VPN, vpn::Error::AnotherVpn{}},
      {-3, kRefused},
      {INT32_MIN, kRefused},
  };
  for (const auto& c : cases) {
    // A success comes first in each round, so the nullopt at the end shows that a refusal clears a
    // remembered tunnel, not merely that none was ever set.
    fake.apply_results = {pipe.tunnel(), c.result};
    ASSERT_TRUE(host.establish(config).has_value());
    auto refused = host.establish(config);
    ASSERT_FALSE(refused.has_value()) << c.result;
    EXPECT_EQ(refused.error(), c.error) << c.result;
    EXPECT_EQ(host.applied_tunnel(), std::nullopt) << c.result;
  }
}

TEST_F(HostTunnelTest, ADescriptorThatCannotBeDuplicatedFailsTheApply) {
  // Closing the duplicate leaves a number that is not negative but names no open descriptor, so
  // the apply looks successful and only the duplication fails, with EBADF.
  const int closed = ::dup(pipe.tunnel());
  ::close(closed);
  fake.apply_results = {closed};
  auto result = host.establish(config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "duplicating the utun descriptor: Bad file descriptor");
  EXPECT_EQ(host.applied_tunnel(), std::nullopt);
}

TEST_F(HostTunnelTest, BlockAppliesTheBlockSettingsAndKeepsNoDescriptor) {
  fake.apply_results = {pipe.tunnel()};
  ASSERT_TRUE(host.establish(config).has_value());
  set_kill_switch(true);

  // Establish's own duplicate was a temporary and is closed by now, so the count before and after
  // covers the block alone.
  const int before = open_descriptors();
  fake.apply_results = {pipe.tunnel()};
  ASSERT_TRUE(host.block().has_value());
  EXPECT_EQ(open_descriptors(), before) << "the block's duplicate is closed at once";
  EXPECT_TRUE(is_open(pipe.tunnel()));
  EXPECT_EQ(fake.applied.back(), to_json(block_settings(true)));
  EXPECT_EQ(host.applied_tunnel(), std::nullopt);

  // A negative result means the same to block as to establish.
  fake.apply_results = {QV_APPLY_ANOTHER_VPN};
  EXPECT_EQ(host.block(), vpn::Result<void>(unexpected(vpn::Error::AnotherVpn{})));
  fake.apply_results = {-1};
  EXPECT_EQ(host.block(), vpn::Result<void>(unexpected(kRefused)));
}

TEST_F(HostTunnelTest, KillSwitchFollowsTheSettings) {
  set_kill_switch(true);
  fake.apply_results = {pipe.tunnel()};
  ASSERT_TRUE(host.establish(config).has_value());
  EXPECT_EQ(fake.applied.back(), to_json(wireguard_settings(config, true)));
  EXPECT_TRUE(host.kill_switch());

  set_kill_switch(false);
  fake.apply_results = {pipe.tunnel()};
  // The block is applied with the switch off too; the switch only changes the settings that are
  // sent.
  ASSERT_TRUE(host.block().has_value());
  EXPECT_EQ(fake.applied.back(), to_json(block_settings(false)));
}

TEST_F(HostTunnelTest, ExcludedRoutesAreLoggedAndTheTunnelCanBeForgotten) {
  // With the kill switch on no split routes are added, so the settings' own routes stay.
  set_kill_switch(true);
  NetworkSettings settings = wireguard_settings(config, true);
  settings.excluded_routes = {"192.0.2.0/24", "198.51.100.0/24"};
  base::log::Capture log;
  fake.apply_results = {pipe.tunnel()};
  ASSERT_TRUE(host.apply_tunnel(settings).has_value());
  EXPECT_TRUE(
      log.contains(base::log::Level::info, "qv_vpn_core::host", "split: 2 routes bypass the VPN"));
  EXPECT_EQ(fake.applied.back(), to_json(settings));
  ASSERT_TRUE(host.applied_tunnel().has_value());

  host.forget_tunnel();
  EXPECT_EQ(host.applied_tunnel(), std::nullopt);
}

}  // namespace
}  // namespace qv::vpn_core::host
