/*
 * Exercises the bridge's C functions directly and then WireGuardTunnel on top of them, staying
 * with failures, strings and logging. Each start here is meant to fail, so no test holds a running
 * tunnel. Errors from the bridge are read through take_string(), which also frees them, so the
 * tests use the same ownership path as the class.
 */
#include "qv/tunnel/wireguard_tunnel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libwireguard_bridge.h"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/tunnel/config.hpp"

// The bridge's and the tunnel's behaviour that needs no TUN device; what needs one is shown
// against a wireguard-go peer in testing/world.
namespace qv::tunnel {
namespace {

using base::log::Level;
using base::log::Record;

// No test here gets a tunnel started, so this number names none.
constexpr std::int32_t kUnknownHandle = 4242;

// take_string() frees what it is given, so the tests must hand it a heap copy and not a literal.
char* bridge_string(const char* text) {
  return ::strdup(text);
}

std::string take_error(char* error) {
  auto text = WireGuardTunnel::take_string(error);
  return text.value_or("(none)");
}

// The key pairs are new on each call, so tests must not compare them with fixed values.
TunnelConfig sample_config() {
  const auto client = Key::generate_pair();
  const auto server = Key::generate_pair();
  EXPECT_TRUE(client && server);
  return TunnelConfig{
      .private_key = client->private_key,
      .addresses = {IpPrefix::host(asio::ip::make_address("10.66.0.2"))},
      .dns = {asio::ip::make_address("10.66.0.1")},
      .public_key = server->public_key,
      .preshared_key = std::nullopt,
      .endpoint = {asio::ip::make_address("198.18.0.1"), 51820},
      .allowed_ips = {*IpPrefix::from_str("0.0.0.0/0")},
  };
}

TEST(WireGuardBridge, TurnOnWithABadDescriptorFailsWhileDuplicating) {
  char* error = nullptr;
  // An array, not a literal, because the bridge takes a `char*`.
  char settings[] = "";
  EXPECT_EQ(wgTurnOn(-1, settings, 0, &error), -1);
  EXPECT_TRUE(take_error(error).starts_with("duplicating the TUN descriptor: "));

  EXPECT_EQ(wgTurnOn(-1, settings, 0, nullptr), -1);  // no place for the error: nothing written
}

TEST(WireGuardBridge, TurnOnWithADescriptorThatIsNoTunFailsWhileOpening) {
  // A valid descriptor that is no TUN gets past the duplication, so the failure comes from the
  // next step, unlike with -1.
  const int not_a_tun = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(not_a_tun, 0);
  char* error = nullptr;
  char settings[] = "";
  EXPECT_EQ(wgTurnOn(not_a_tun, settings, 0, &error), -1);
  EXPECT_TRUE(take_error(error).starts_with("opening the TUN interface: "));
  // The caller's descriptor stays open: the bridge worked on a duplicate.
  EXPECT_EQ(::fcntl(not_a_tun, F_GETFD), FD_CLOEXEC);
  ::close(not_a_tun);
}

// A null error pointer is accepted here too. The last three calls return nothing to compare; the
// test shows that they come back.
TEST(WireGuardBridge, UnknownHandlesAreHarmless) {
  char* error = nullptr;
  char settings[] = "replace_peers=true\n";
  EXPECT_EQ(wgSetConfig(kUnknownHandle, settings, &error), -1);
  EXPECT_EQ(take_error(error), "no such tunnel");
  EXPECT_EQ(wgSetConfig(kUnknownHandle, settings, nullptr), -1);
  EXPECT_EQ(wgGetConfig(kUnknownHandle), nullptr);
  wgBumpSockets(kUnknownHandle);
  wgDisableSomeRoamingForBrokenMobileSemantics(kUnknownHandle);
  wgTurnOff(kUnknownHandle);
}

TEST(WireGuardBridge, VersionWithoutModuleInformationIsUnknown) {
  // Debian's Go builds the bridge in GOPATH mode, which records no module versions.
  EXPECT_EQ(WireGuardTunnel::version(), "unknown");
}

TEST(WireGuardTunnel, StartOnABadDescriptorDidNotStartWithTheBridgesText) {
  const auto tunnel = WireGuardTunnel::start(-1, sample_config(), 1);
  ASSERT_FALSE(tunnel.has_value());
  // The type of the error is checked before its reason is read. The reason is compared by its
  // beginning, so the rest of the text may vary.
  const auto* did_not_start = tunnel.error().get_if<Error::DidNotStart>();
  ASSERT_NE(did_not_start, nullptr);
  EXPECT_TRUE(did_not_start->reason.starts_with("duplicating the TUN descriptor: "))
      << did_not_start->reason;
}

TEST(WireGuardTunnel, TakeStringCopiesRepairsAndFrees) {
  EXPECT_EQ(WireGuardTunnel::take_string(nullptr), std::nullopt);
  EXPECT_EQ(WireGuardTunnel::take_string(bridge_string("no such tunnel")), "no such tunnel");
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which takes the three bytes EF
  // BF BD.
  EXPECT_EQ(WireGuardTunnel::take_string(bridge_string("bad \xFF byte")), "bad \xEF\xBF\xBD byte");
}

TEST(WireGuardTunnel, ForwardLogMapsLevelsAndTrimsTheLine) {
  // Has to exist before the first message, or that message would be missing from the records.
  base::log::Capture capture;
  WireGuardTunnel::forward_log(nullptr, 2, "peer(abcd) - Sending handshake initiation\n");
  WireGuardTunnel::forward_log(nullptr, 3, "verbose beyond 2 \r\n");
  WireGuardTunnel::forward_log(nullptr, 1, "Unable to update bind: boom\n");
  WireGuardTunnel::forward_log(nullptr, 0, "level zero \t");
  WireGuardTunnel::forward_log(nullptr, 1, "bad \xFF\n");
  // A null message is dropped without a record, so the six calls leave five records.
  WireGuardTunnel::forward_log(nullptr, 2, nullptr);

  const std::string target(kWireGuardLogTarget);
  const std::vector<Record> expected = {
      {Level::debug, target, "peer(abcd) - Sending handshake initiation"},
      {Level::debug, target, "verbose beyond 2"},
      {Level::error, target, "Unable to update bind: boom"},
      {Level::error, target, "level zero"},
      {Level::error, target, "bad \xEF\xBF\xBD"},
  };
  // Comparing the whole list also checks the order and that nothing extra was logged.
  EXPECT_EQ(capture.records(), expected);
}

}  // namespace
}  // namespace qv::tunnel
