/*
 * Applies, abandons and restores tunnel network settings in a test world, and checks that traffic
 * stays refused for as long as a block should hold. The fixture records the routing rules, routes,
 * nftables rules, one sysctl and resolv.conf before a test, and each test must end with the same
 * record. The block is probed by sending UDP with and without the mark, since marked traffic has
 * to pass while unmarked traffic is refused. Crashes are played by a child process that applies
 * settings and is killed; restarts are played by calling restore_tunnel_network with the same
 * options, so the state file is what carries over.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qv/netext/tunnel_network.hpp"
#include "world_fixture.hpp"

namespace qv::netext {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;
using testing::send_udp;
using testing::udp_listener;

constexpr std::uint16_t kBlockedDnsPort = 5354;
const std::string kOwnResolvConf = "# the machine's own\nnameserver 198.18.0.2\n";

NetworkSettings kill_switch_settings(bool kill_switch) {
  NetworkSettings settings;
  settings.tunnel_remote_address = "198.18.0.2";
  settings.ipv4 = IPv4Settings{.addresses = {"10.2.0.5"},
                               .subnet_masks = {"255.255.255.255"},
                               .included_routes = {{"0.0.0.0", "0.0.0.0"}},
                               .excluded_routes = {{"198.51.100.0", "255.255.255.0"}}};
  settings.ipv6 = IPv6Settings{.addresses = {"fd00:7176:726c::5"},
                               .prefix_lengths = {64},
                               .included_routes = {{"::", 0}},
                               .excluded_routes = {{"2001:db8:aa::", 48}}};
  settings.dns = DnsSettings{.servers = {"10.2.0.1"}, .match_domains = {""}};
  settings.kill_switch = kill_switch;
  return settings;
}

// The tunnel network's state record, its fail-closed routes, its mark filter and the
// start-up restore, with the process that applied the settings killed.
class FailClosedWorld : public testing::MachineWorld {
 protected:
  void SetUp() override {
    MachineWorld::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before world_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    options_.resolv_conf = world_->directory() / "resolv.conf";
    options_.state_file = world_->directory() / "network-state.json";
    std::ofstream(options_.resolv_conf, std::ios::binary) << kOwnResolvConf;
    // Taken after resolv.conf is written, because the snapshot includes that file.
    before_ = snapshot();
  }

  // Applies the settings in a child process of this thread's namespace, which is then killed
  // before it can clear anything.
  void apply_and_die(const NetworkSettings& settings) {
    // The child reports through this pipe, so that the parent kills it only after apply has
    // returned.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The network must live in the child alone. After reporting, the child pauses with the
      // object still alive, so no destructor runs before SIGKILL, which cannot be caught.
      auto network = TunnelNetwork::create(options_);
      const bool applied = network && (*network)->apply(settings);
      const char byte = applied ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(1);
    }
    ::close(ready[1]);
    // Stays 0 if the child dies before it writes. The parent has closed its own write end, so the
    // read then sees end of file instead of waiting forever.
    char byte = 0;
    // This does not return on failure, so that the child is still killed and reaped. The fatal
    // check of the byte comes only after that.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(byte, 'y');
  }

  std::string resolv_conf() const {
    std::ifstream in(options_.resolv_conf, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A command that fails marks the test as failed but does not stop it; the caller goes on with an
  // empty text.
  std::string machine(std::vector<std::string> argv) const {
    auto output = machine_->run(argv);
    EXPECT_TRUE(output) << output.error();
    return output ? output->text : std::string();
  }

  // Everything the tunnel network may change, as the system prints it; the link-local
  // address that the new link gains on its own meanwhile left out.
  std::string snapshot() const {
    // Covers all routing tables, not just the main one, so that routes left in the tunnel's own
    // table show up as a difference.
    const std::string text = machine({"ip", "-4", "rule"}) + machine({"ip", "-6", "rule"}) +
                             machine({"ip", "-4", "route", "show", "table", "all"}) +
                             machine({"ip", "-6", "route", "show", "table", "all"}) +
                             machine({"nft", "list", "ruleset"}) +
                             machine({"sysctl", "net.ipv4.conf.all.src_valid_mark"}) +
                             resolv_conf();
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("local fe80::")) kept += line + "\n";
    }
    return kept;
  }

  // send_udp returns the error text, and an empty text means that the datagram was sent.
  bool unmarked_refused() const { return !send_udp("203.0.113.7", kBlockedDnsPort, false).empty(); }

  TunnelNetworkOptions options_;
  std::string before_;
};

TEST_F(FailClosedWorld, AKillSwitchBlockOutlivesTheProcessUntilTheNextSettings) {
  // A fatal assertion inside the helper returns only from the helper; this wrapper makes it end
  // the test too.
  ASSERT_NO_FATAL_FAILURE(apply_and_die(kill_switch_settings(/*kill_switch=*/true)));
  const auto listener = udp_listener(*internet_, kBlockedDnsPort);
  // The TUN went with the process; what the catch-all rule sends to our table is refused.
  EXPECT_TRUE(unmarked_refused());
  EXPECT_NE(send_udp("2001:db8::1", kBlockedDnsPort, false), "");
  // The mark is the way past the block: the same address and port were refused to an unmarked
  // socket just above. The listener then confirms that the datagram arrived.
  EXPECT_EQ(send_udp("203.0.113.7", kBlockedDnsPort, /*marked=*/true), "");
  EXPECT_TRUE(testing::receives(listener.get()));
  EXPECT_THAT(resolv_conf(), ::testing::HasSubstr("nameserver 10.2.0.1"));

  // The next start restores DNS and keeps the block, without the excluded ranges' way out.
  restore_tunnel_network(options_);
  EXPECT_EQ(resolv_conf(), kOwnResolvConf);
  EXPECT_TRUE(unmarked_refused());
  // A throw route ends the lookup in its table and lets the next rule decide, which is how an
  // excluded range gets past the block. After the restore no such exception may remain in either
  // family.
  for (const char* family : {"-4", "-6"}) {
    EXPECT_THAT(machine({"ip", family, "route", "show", "table", "20822"}),
                Not(::testing::HasSubstr("throw")))
        << family;
  }
  // The record must outlast the restore while the block stands, unlike in the test without the
  // kill switch, where the restore removes it.
  EXPECT_TRUE(std::filesystem::exists(options_.state_file));

  // The restarted session's first settings decide: without the kill switch the block goes.
  auto network = TunnelNetwork::create(options_);
  ASSERT_TRUE(network) << network.error();
  // Creating the network does not lift the block. It holds until apply, so there is no gap between
  // the start and the first settings.
  EXPECT_TRUE(unmarked_refused());
  ASSERT_TRUE((*network)->apply(kill_switch_settings(false)));
  EXPECT_THAT(machine({"ip", "route", "show", "table", "20822"}),
              Not(::testing::HasSubstr("unreachable")));
  // Resets the held pointer, not the network through its clear(). What apply set up must be gone
  // afterwards.
  network->reset();
  EXPECT_FALSE(unmarked_refused());
  EXPECT_EQ(snapshot(), before_);
  EXPECT_FALSE(std::filesystem::exists(options_.state_file));
}

TEST_F(FailClosedWorld, WithoutTheKillSwitchTheRestartRestoresAllButAResolverChangedSince) {
  // Both passes share one world, so the first must restore everything for the second to start from
  // the same state.
  for (const bool changed_since : {false, true}) {
    SCOPED_TRACE(changed_since ? "resolv.conf changed since" : "resolv.conf still ours");
    ASSERT_NO_FATAL_FAILURE(apply_and_die(kill_switch_settings(/*kill_switch=*/false)));
    // The setting outlives the killed process. Its return to the old value is checked by the
    // snapshot below, which prints the same sysctl.
    EXPECT_EQ(machine({"sysctl", "-n", "net.ipv4.conf.all.src_valid_mark"}), "1\n");
    EXPECT_THAT(machine({"ip", "route", "show", "table", "20822"}),
                ::testing::HasSubstr("throw 198.51.100.0/24"));
    const std::string theirs = "nameserver 192.0.2.99\n";
    // Replaces the tunnel's version of the file, as another program might between the crash and
    // the restart. The restore must then leave the newer content alone.
    if (changed_since) std::ofstream(options_.resolv_conf, std::ios::binary) << theirs;

    restore_tunnel_network(options_);
    EXPECT_EQ(resolv_conf(), changed_since ? theirs : kOwnResolvConf);
    // Puts the first content back, since the snapshot includes resolv.conf and would otherwise
    // differ in the pass that changed it.
    std::ofstream(options_.resolv_conf, std::ios::binary) << kOwnResolvConf;
    EXPECT_EQ(snapshot(), before_);
    EXPECT_FALSE(std::filesystem::exists(options_.state_file));
  }
}

// The service's stop: with the kill switch its block stays (DNS restored at once) and the next
// start keeps it, until the clear takes it and an armed block with it; without the kill switch
// the stop restores everything.
TEST_F(FailClosedWorld, ALeftBlockHoldsAcrossTheRestartUntilCleared) {
  for (const bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    auto network = TunnelNetwork::create(options_);
    ASSERT_TRUE(network) << network.error();
    ASSERT_TRUE((*network)->apply(kill_switch_settings(kill_switch)));
    // The result tells whether a block was left standing, which is the case only with the kill
    // switch.
    EXPECT_EQ((*network)->leave_block(), kill_switch);
    network->reset();
    EXPECT_EQ(resolv_conf(), kOwnResolvConf);
    EXPECT_EQ(unmarked_refused(), kill_switch);
    if (!kill_switch) {
      EXPECT_EQ(snapshot(), before_);
      continue;
    }
    restore_tunnel_network(options_);
    EXPECT_TRUE(unmarked_refused());
    // Arms a second block on top of the one left by the session, to show that a single clear
    // removes both.
    ASSERT_TRUE(arm_block(options_));
    ASSERT_TRUE(clear_tunnel_network(options_));
    EXPECT_FALSE(unmarked_refused());
    EXPECT_EQ(snapshot(), before_);
    EXPECT_FALSE(std::filesystem::exists(options_.state_file));
  }
}

// An armed block is independent of the session's kill switch. The session here runs with the
// switch off, and neither its clear() nor its end may open the way; only disarm_block does.
TEST_F(FailClosedWorld, AnArmedBlockHoldsAcrossRestartsAndSessionsUntilDisarmed) {
  ASSERT_TRUE(arm_block(options_));
  EXPECT_TRUE(unmarked_refused());
  restore_tunnel_network(options_);
  EXPECT_TRUE(unmarked_refused());

  auto network = TunnelNetwork::create(options_);
  ASSERT_TRUE(network) << network.error();
  ASSERT_TRUE((*network)->apply(kill_switch_settings(false)));
  (*network)->clear();
  EXPECT_TRUE(unmarked_refused());
  network->reset();
  EXPECT_TRUE(unmarked_refused());

  ASSERT_TRUE(disarm_block(options_));
  EXPECT_FALSE(unmarked_refused());
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(FailClosedWorld, AHeldBlockWithLocalNetworksOutsideLetsOnlyTheLinkThrough) {
  const auto listener = udp_listener(*internet_, kBlockedDnsPort);
  struct Probe {
    std::string what;
    std::string address;
    std::uint16_t port;
    bool marked;
    // Applies to unmarked probes while local networks are outside the block. Marked probes are
    // expected to pass in either mode.
    bool sent_with_local_outside;
  };
  // Port 53 to the neighbour stays refused even when the neighbour is otherwise reachable, so DNS
  // cannot leave by the local network. The marked probe to the same address and port shows that
  // the mark makes the difference.
  const std::vector<Probe> probes = {
      {"a neighbour on the link", "198.18.0.2", kBlockedDnsPort, false, true},
      {"the internet", "203.0.113.7", kBlockedDnsPort, false, false},
      {"DNS to a neighbour", "198.18.0.2", 53, false, false},
      {"the extension's DNS", "198.18.0.2", 53, true, true},
      {"the extension's traffic", "203.0.113.7", kBlockedDnsPort, true, true},
  };
  const auto check = [&](bool local_outside) {
    for (const auto& probe : probes) {
      const bool sent = send_udp(probe.address, probe.port, probe.marked).empty();
      // For the neighbour this gives true with local networks outside and false without; for
      // unmarked DNS to it, false both times.
      EXPECT_EQ(sent, probe.marked || (local_outside && probe.sent_with_local_outside))
          << probe.what << (local_outside ? ", local networks outside" : ", all blocked");
    }
  };
  ASSERT_TRUE(arm_block(options_, HeldBlock{.local_networks_outside = true}));
  check(true);
  // Shows that a probe reached the other side, not only that sending gave no error.
  EXPECT_TRUE(testing::receives(listener.get()));
  // A restart keeps the block as it was armed.
  restore_tunnel_network(options_);
  check(true);

  // Arming again without disarming replaces the earlier mode, and the single disarm below is
  // enough to remove the block.
  ASSERT_TRUE(arm_block(options_, HeldBlock{.local_networks_outside = false}));
  check(false);
  ASSERT_TRUE(disarm_block(options_));
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(FailClosedWorld, MarkedTrafficPassesStrictReversePathFiltering) {
  // Value 1 is strict mode: the kernel drops a packet that arrives on another interface than the
  // one it would use to reach the packet's source.
  ASSERT_TRUE(machine_->check({"sysctl", "-w", "net.ipv4.conf.all.rp_filter=1"}));
  before_ = snapshot();
  auto network = TunnelNetwork::create(options_);
  ASSERT_TRUE(network) << network.error();
  ASSERT_TRUE((*network)->apply(kill_switch_settings(false)));
  // Copies the packet's mark to its connection, where it can be found again for the replies, which
  // arrive without a mark of their own.
  EXPECT_THAT(machine({"nft", "list", "table", "inet", "quorvel_mark"}),
              ::testing::HasSubstr("ct mark set meta mark"));

  // The reply to a marked socket comes back on the machine's link, where the unmarked route
  // to its source would be the TUN.
  const auto listener = udp_listener(*internet_, kBlockedDnsPort);
  const auto marked = testing::udp_socket("198.18.0.2", /*marked=*/true);
  EXPECT_EQ(testing::send_to(marked.get(), "198.18.0.2", kBlockedDnsPort), "");
  // The listener sends the datagram back, and the next line requires that this reply gets through
  // the strict filter to the marked socket.
  EXPECT_TRUE(testing::echo(listener.get()));
  EXPECT_TRUE(testing::receives(marked.get()));

  network->reset();
  EXPECT_EQ(snapshot(), before_);
}

}  // namespace
}  // namespace qv::netext
