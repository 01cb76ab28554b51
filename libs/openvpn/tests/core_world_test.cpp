// The protocol library against Debian's openvpn 2.6 servers of the local service: the profile
// the adapter builds, a client whose tunnel is a TUN in the world's machine, over every
// transport the service offers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "offer_world.hpp"
#include "qv/openvpn_core/client.hpp"
#include "world_client.hpp"

namespace qv::openvpn {
namespace {

using world::ServiceWorld;
using namespace std::chrono_literals;

constexpr auto kConnectBudget = 30s;

// Reads the log afresh on each call, so eventually() can poll it while the server is still
// writing; a file that cannot be opened reads as empty. Protocol and port pick the file: TCP on
// 443 is openvpn-tcp-443.log.
std::string server_log(const ServiceWorld& world, bool tcp, std::uint16_t port) {
  std::ifstream file(world.world().directory() / "service" /
                     fmt::format("openvpn-{}-{}.log", tcp ? "tcp" : "udp", port));
  return {std::istreambuf_iterator<char>(file), {}};
}

// Calls done() on the caller's thread, about every 50 ms. The deadline is looked at only after a
// failed check, so the condition is tried at least once, and a check that itself outlasts the
// bound still counts if it succeeds: the 27-second iperf3 run further down passes under the
// default of 10 seconds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Our client against the world's servers.
class OpenVpnCoreWorld : public OfferWorld {};

// Connects, pings, stops and inspects, once each for UDP 1194, TCP 1194 and TCP 443. connect()
// blocks, so it gets a thread of its own while the test thread waits for CONNECTED. Events,
// builder calls, connection information and counters are compared after the join, when connect()
// has returned.
TEST_F(OpenVpnCoreWorld, ConnectsOverEveryTransportAndCarriesTraffic) {
  const ServiceWorld& world = *world_;
  struct Step {
    std::uint16_t port;
    bool tcp;
  };
  for (const auto [port, tcp] : {Step{1194, false}, Step{1194, true}, Step{443, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", tcp ? "TCP" : "UDP", port));
    WorldClient client(world.machine());
    openvpn_core::Config core;
    core.content = profile(port, tcp);
    core.conn_timeout = 10;
    core.clock_tick_ms = 100;
    core.allow_unused_addr_families = "no";
    const auto evaluated = client.eval_config(core);
    ASSERT_FALSE(evaluated.error) << evaluated.message;

    openvpn_core::Status status;
    // This thread alone writes status, and it is read only after join(), so it needs no lock. If
    // the machine cannot be entered, connect() is not called and the wait for CONNECTED runs out
    // after its 30 seconds.
    std::thread runner([&] {
      auto entered = world.machine().enter();
      if (!entered) return;
      status = client.connect();
    });
    const bool connected = client.wait_for_event("CONNECTED", kConnectBudget);
    if (connected) {
      const auto ping = world.machine().run({"ping", "-c", "3", "-i", "0.2", "-W", "10", "-I",
                                             "tun0", std::string(ServiceWorld::kTargetAddress)});
      ASSERT_TRUE(ping.has_value());
      EXPECT_EQ(ping->status, 0) << ping->text;
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    client.stop.stop();
    runner.join();
    // The time includes the join, so the limit of one second covers the whole way out of
    // connect(), not just the stop request.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
    // A missed CONNECTED is asserted only here, because returning with the runner still joinable
    // would end the process in std::terminate. The message can also show the status by now.
    ASSERT_TRUE(connected) << ::testing::PrintToString(client.events()) << status.status << ": "
                           << status.message;
    EXPECT_FALSE(status.error) << status.status << ": " << status.message;
    // ElementsAre wants this full list in this order, so an extra event such as RECONNECTING fails
    // just like a missing one.
    EXPECT_THAT(client.events(), ::testing::ElementsAre("WAIT", "CONNECTING", "AUTH", "GET_CONFIG",
                                                        "ASSIGN_IP", "CONNECTED"));
    EXPECT_THAT(client.builder, ::testing::Contains(::testing::StartsWith("address 10.65.")));
    EXPECT_THAT(client.builder, ::testing::Contains("reroute true"));
    const auto info = client.connection_info();
    EXPECT_TRUE(info.defined);
    EXPECT_EQ(info.server_proto, tcp ? "TCPv4" : "UDPv4");
    EXPECT_EQ(info.server_port, std::to_string(port));
    EXPECT_GT(client.transport_stats().bytes_in, 0);
    // The server learns of the end from the exit notification, not from a time-out.
    EXPECT_TRUE(eventually([&] {
      return server_log(world, tcp, port).find("exit message received by peer") !=
             std::string::npos;
    })) << server_log(world, tcp, port);
  }
}

}  // namespace
}  // namespace qv::openvpn

namespace qv::openvpn {
namespace {

// Text of the machine's command, or a test failure.
std::string command_output(const ServiceWorld& world, const std::vector<std::string>& argv) {
  auto output = world.machine().check(argv);
  // The ASSERT macros need a function that returns void, so this one records the failure and hands
  // back an empty text.
  EXPECT_TRUE(output.has_value()) << output.error();
  return output.value_or("");
}

// Keeps both tags and swaps what lies between them: for "ca", everything after the line "<ca>" up
// to "</ca>". The added newline keeps the closing tag on a line of its own. Both tags must be in
// the text.
std::string replace_block(std::string text, std::string_view name, std::string_view content) {
  const auto open = fmt::format("<{}>\n", name);
  const auto start = text.find(open) + open.size();
  const auto end = text.find(fmt::format("</{}>", name));
  return text.replace(start, end - start, std::string(content) + "\n");
}

// Six set-ups that cannot lead to a tunnel, each of which has to end connect() with its own error.
// Four change the profile and two change the network through a packet filter. connect() runs on
// the test thread here, since it is expected to end by itself.
TEST_F(OpenVpnCoreWorld, RefusedServersAndSilentServersEndTheSessionWithTheirErrors) {
  const ServiceWorld& world = *world_;
  const auto dir = world.world().directory();
  // Makes credentials that belong to nobody in this world: a CA that did not sign the server's
  // certificate, and a tls-crypt-v2 client key wrapped with a server key that the service does not
  // hold.
  const auto other_ca =
      command_output(world, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=another CA",
                             "-keyout", (dir / "other-ca.key").native(), "-days", "1"});
  command_output(
      world, {"openvpn", "--genkey", "tls-crypt-v2-server", (dir / "other-server.key").native()});
  command_output(world, {"openvpn", "--tls-crypt-v2", (dir / "other-server.key").native(),
                         "--genkey", "tls-crypt-v2-client", (dir / "other-client.key").native()});
  std::ifstream other_key_file(dir / "other-client.key");
  const std::string other_client_key{std::istreambuf_iterator<char>(other_key_file), {}};

  struct Case {
    std::string name;
    std::string profile;
    std::string filter;
    std::string error;
  };
  const auto udp = profile(1194, false);
  std::string wrong_name = udp;
  // The text "verify-x509-name " is 17 characters long, so the replacement starts at the name
  // itself and covers exactly the length of the offered one.
  wrong_name.replace(wrong_name.find("verify-x509-name ") + 17, offer_.server_name.size(),
                     "another-name");
  const auto no_eku_port = world.start_openvpn_variant(local_service::OpenVpnVariant::NoServerEku);
  ASSERT_TRUE(no_eku_port.has_value()) << no_eku_port.error();
  std::string no_eku = udp;
  // The searched text is nine characters long with its spaces, and the spaces go back in: for a
  // variant on port 1300, " 1194 udp" becomes " 1300 udp".
  no_eku.replace(no_eku.find(" 1194 udp"), 9, fmt::format(" {} udp", *no_eku_port));
  // The error depends on which side notices. A certificate the client rejects has an error of its
  // own, but dropped packets and a client key the server cannot unwrap bring no answer, so the
  // client can only time out. The reset rule spares packets of up to 80 bytes, which is the most
  // that a plain IPv4 header (20) and a TCP header (60) take together: the connection still opens,
  // and the reset meets the first larger packet of the handshake.
  const Case cases[] = {
      {"a server certificate without the server EKU", no_eku, "", "CERT_VERIFY_FAIL"},
      {"a wrong server name", wrong_name, "", "CERT_VERIFY_FAIL"},
      {"a server certificate from another CA", replace_block(udp, "ca", other_ca), "",
       "CERT_VERIFY_FAIL"},
      {"a server that drops everything", udp, "udp dport 1194 drop", "CONNECTION_TIMEOUT"},
      {"a tls-crypt-v2 key of another server", replace_block(udp, "tls-crypt-v2", other_client_key),
       "", "CONNECTION_TIMEOUT"},
      {"a TCP reset once the handshake started", profile(1194, true),
       "tcp dport 1194 ip length > 80 reject with tcp reset", "NETWORK_RECV_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, also for those without a rule, so that the filter of one case does
    // not reach into the next.
    ASSERT_TRUE(world.set_internet_filter(c.filter).has_value());
    WorldClient client(world.machine());
    openvpn_core::Config core;
    core.content = c.profile;
    core.conn_timeout = 3;
    core.clock_tick_ms = 100;
    ASSERT_FALSE(client.eval_config(core).error);
    auto entered = world.machine().enter();
    ASSERT_TRUE(entered.has_value());
    const auto started = std::chrono::steady_clock::now();
    const auto status = client.connect();
    // The connect timeout of three seconds plus two of margin; the cases that end in
    // CONNECTION_TIMEOUT use up the three.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.status, c.error) << status.message;
    std::vector<std::string> errors;
    client.event_error_names(errors);
    // Compares the whole list, so a failure that raises a second error besides the expected one
    // does not pass.
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_THAT(client.events(), ::testing::Not(::testing::Contains("CONNECTED")));
  }
  ASSERT_TRUE(world.set_internet_filter("").has_value());
}

}  // namespace
}  // namespace qv::openvpn

namespace qv::openvpn {
namespace {

// A UDP server beside the service's, from the same configuration with `port`, a pool of its
// own and `changes` ("old => new" lines replace, other lines are added).
world::Result<world::Process*> start_variant_server(const ServiceWorld& world, std::uint16_t port,
                                                    std::string_view changes) {
  const auto dir = world.world().directory();
  std::ifstream base_file(dir / "service" / "openvpn-udp-1194.conf");
  std::string conf{std::istreambuf_iterator<char>(base_file), {}};
  // A variant runs beside the service's server and needs a port, a device and an address pool of
  // its own. The pool's third number comes from the port: 1211 % 100 + 100 is 111, which gives
  // 10.65.111.0. Ports with the same last two digits would therefore share a pool.
  std::vector<std::pair<std::string, std::string>> replaced = {
      {"port 1194", fmt::format("port {}", port)},
      {"dev ovpn-udp1194", fmt::format("dev ovpn-v{}", port)},
      {"server 10.65.0.0", fmt::format("server 10.65.{}.0", port % 100 + 100)}};
  std::string added;
  // Takes one line per turn: "keepalive 2 8 => keepalive 2 6" becomes a replacement, while
  // "reneg-sec 8" is added at the end of the file. The min() is for a last line without a newline,
  // where there is no further character to drop.
  for (std::string_view rest = changes; !rest.empty();) {
    const auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (const auto arrow = line.find(" => "); arrow != std::string_view::npos) {
      replaced.emplace_back(line.substr(0, arrow), line.substr(arrow + 4));
    } else {
      added += fmt::format("{}\n", line);
    }
  }
  // The fixed replacements come before those from changes, and each alters the first match only. A
  // text that is not found is an error, as the test would otherwise run against a server without
  // the change it is about.
  for (const auto& [from, to] : replaced) {
    const auto at = conf.find(from);
    if (at == std::string::npos) return qv::unexpected("not in the server configuration: " + from);
    conf.replace(at, from.size(), to);
  }
  const auto path = dir / fmt::format("openvpn-v{}.conf", port);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the server is started on it.
  std::ofstream(path) << conf << added;
  auto server = world.internet().spawn({"openvpn", "--config", path.native()});
  if (!server) return server;
  // A started process is not yet a listening server, so this waits for the line OpenVPN logs when
  // its set-up is complete. On a time-out the log goes into the error.
  if (!eventually([&] {
        return (*server)->log().find("Initialization Sequence Completed") != std::string::npos;
      })) {
    return qv::unexpected("the variant server did not start: " + (*server)->log());
  }
  return server;
}

// Our client in the machine with `profile`, run on a thread of its own until stop().
class RunningClient {
 public:
  // Evaluates the profile on the caller's thread and then starts connect() on the runner. The
  // constructor does not wait for the tunnel, so a test has to wait for CONNECTED itself. The
  // world is held by reference and must outlive this object.
  RunningClient(const ServiceWorld& world, std::string profile)
      : world_(world), client_(world.machine()) {
    openvpn_core::Config core;
    core.content = std::move(profile);
    core.conn_timeout = 10;
    core.clock_tick_ms = 100;
    EXPECT_FALSE(client_.eval_config(core).error);
    runner_ = std::thread([this] {
      auto entered = world_.machine().enter();
      if (entered) status_ = client_.connect();
    });
  }
  ~RunningClient() { stop(); }
  WorldClient& client() { return client_; }
  // May be called more than once: the destructor calls it again after a test's own stop(), and the
  // runner is no longer joinable by then. The join has to come before the return, because the
  // runner writes status_.
  const openvpn_core::Status& stop() {
    client_.stop.stop();
    if (runner_.joinable()) runner_.join();
    return status_;
  }

 private:
  const ServiceWorld& world_;
  WorldClient client_;
  openvpn_core::Status status_;
  std::thread runner_;
};

// Servers beside the service's whose data keys are renegotiated every 8 seconds, by the
// server and by the client, while a transfer runs through the tunnel: it never stalls. This
// test mostly waits: three renegotiations each.
TEST_F(OpenVpnCoreWorld, ASessionOutlivesThreeRenegotiationsOfEitherSideWithoutAStall) {
  const ServiceWorld& world = *world_;
  auto iperf =
      world.internet().spawn({"iperf3", "-s", "-B", std::string(ServiceWorld::kTargetAddress)});
  ASSERT_TRUE(iperf.has_value());
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::string_view changes;
  };
  // In the second case "reneg-sec 0" turns off the server's own timer and the pushed line sets the
  // client's, so the client is the side that starts each renegotiation.
  for (const auto& [name, port, changes] :
       {Case{"the server renegotiates", 1211, "reneg-sec 8\n"},
        Case{"the client renegotiates", 1212, "reneg-sec 0\npush \"reneg-sec 8\"\n"}}) {
    SCOPED_TRACE(name);
    auto server = start_variant_server(world, port, changes);
    ASSERT_TRUE(server.has_value()) << server.error();
    RunningClient running(world, profile(port, false));
    WorldClient& client = running.client();
    ASSERT_TRUE(client.wait_for_event("CONNECTED", kConnectBudget))
        << ::testing::PrintToString(client.events());
    world::Output run{-1, {}};
    // A run that fails, for instance because iperf3 does not answer yet, is repeated until the
    // bound. A successful one lasts 27 seconds, long enough to span renegotiations at about 8, 16
    // and 24 seconds.
    ASSERT_TRUE(eventually([&] {
      run = world.machine()
                .run({"iperf3", "-c", std::string(ServiceWorld::kTargetAddress), "-t", "27", "-i",
                      "1", "-J", "-b", "20M"})
                .value_or(world::Output{-1, {}});
      return run.status == 0;
    })) << run.text;
    // A stall is two seconds in a row without a byte: one empty second alone comes from a
    // single loss when a loaded machine has pushed the round trip near a second.
    const auto report = Json::parse(run.text);
    // Remembers the interval before, each being one second long by "-i 1". Byte counts of 5, 0, 7,
    // 0 pass, while 5, 0, 0 fail at the third.
    bool last_empty = false;
    for (const auto& interval : report.at("intervals")) {
      const bool empty = interval.at("sum").at("bytes").get<std::int64_t>() == 0;
      EXPECT_FALSE(empty && last_empty) << interval.dump();
      last_empty = empty;
    }
    const auto& status = running.stop();
    EXPECT_FALSE(status.error) << status.status << ": " << status.message;
    // Every key's TLS session is logged by the server once it is up.
    const auto log = (*server)->log();
    std::size_t keys = 0;
    // Counts the matches by searching again from one character past the last one, until find()
    // reports npos.
    for (auto at = log.find("Control Channel: TLS"); at != std::string::npos;
         at = log.find("Control Channel: TLS", at + 1)) {
      ++keys;
    }
    // The first key and three renegotiations make 1 + 3 = 4. It is a lower bound, because the
    // session also lives a little before and after the transfer.
    EXPECT_GE(keys, 4u) << log;
    EXPECT_THAT(client.events(), ::testing::Not(::testing::Contains("RECONNECTING")));
    EXPECT_EQ(log.find("TLS ERROR"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qv::openvpn

namespace qv::openvpn {
namespace {

// A server killed while connected: nothing arrives, ping-restart (6 s here) reports the loss.
TEST_F(OpenVpnCoreWorld, AKilledServerEndsInKeepaliveTimeoutAndReconnecting) {
  const ServiceWorld& world = *world_;
  auto server = start_variant_server(world, 1213, "keepalive 2 8 => keepalive 2 6\n");
  ASSERT_TRUE(server.has_value()) << server.error();
  RunningClient running(world, profile(1213, false));
  WorldClient& client = running.client();
  ASSERT_TRUE(client.wait_for_event("CONNECTED", kConnectBudget))
      << ::testing::PrintToString(client.events());
  ::kill((*server)->pid(), SIGKILL);
  (*server)->stop();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.wait_for_event("RECONNECTING", 20s));
  // The loss is due after six seconds of silence, which leaves four of margin. The wait above
  // allows 20, so a late report fails here on its time instead of looking like no report at all.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  std::vector<std::string> errors;
  client.event_error_names(errors);
  EXPECT_EQ(errors, std::vector<std::string>{"KEEPALIVE_TIMEOUT"});
  // Losing the server does not in itself make connect() fail: stopped after RECONNECTING, it
  // returns without an error.
  EXPECT_FALSE(running.stop().error);
}

// An offer whose address is IPv6: the link reaches the server over IPv6, UDP and TCP, and the
// tunnel inside stays IPv4.
TEST_F(OpenVpnCoreWorld, ConnectsToAServerOnItsIpv6Address) {
  const ServiceWorld& world = *world_;
  auto grown = world.add_ipv6_and_lan_neighbour();
  ASSERT_TRUE(grown.has_value()) << grown.error();
  // Has to be set before profile() is called in the loop, so that the profile is made from the
  // offer with the IPv6 address.
  offer_.address = std::string(ServiceWorld::kInternetAddress6);
  const auto local = fmt::format("local {} => local {}", ServiceWorld::kOpenVpnServerAddress,
                                 ServiceWorld::kInternetAddress6);
  struct Case {
    std::uint16_t port;
    bool tcp;
    std::string_view proto;
    std::string_view shown;
  };
  // Both variants start from the service's UDP configuration, so the TCP one also has to replace
  // "proto udp4". The last field is the protocol name the client reports, which tells the IPv6
  // link from the IPv4 one.
  for (const auto& [port, tcp, proto, shown] :
       {Case{1215, false, "proto udp4 => proto udp6", "UDPv6"},
        Case{1216, true, "proto udp4 => proto tcp6-server", "TCPv6"}}) {
    SCOPED_TRACE(shown);
    auto server = start_variant_server(world, port, fmt::format("{}\n{}\n", proto, local));
    ASSERT_TRUE(server.has_value()) << server.error();
    RunningClient running(world, profile(port, tcp));
    WorldClient& client = running.client();
    ASSERT_TRUE(client.wait_for_event("CONNECTED", kConnectBudget))
        << ::testing::PrintToString(client.events()) << (*server)->log();
    const auto info = client.connection_info();
    EXPECT_EQ(info.server_ip, ServiceWorld::kInternetAddress6);
    EXPECT_EQ(info.server_proto, shown);
    const auto ping = world.machine().run({"ping", "-c", "2", "-i", "0.2", "-W", "10", "-I", "tun0",
                                           std::string(ServiceWorld::kTargetAddress)});
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->status, 0) << ping->text;
    EXPECT_FALSE(running.stop().error);
  }
}

// The setup fails when the server pushes an IPv6 address, which the tunnel builder refuses.
TEST_F(OpenVpnCoreWorld, AnIpv6PushFailsTheTunnelSetup) {
  const ServiceWorld& world = *world_;
  const auto port = world.start_openvpn_variant(local_service::OpenVpnVariant::Ipv6Push);
  ASSERT_TRUE(port.has_value()) << port.error();
  RunningClient running(world, profile(*port, false));
  WorldClient& client = running.client();
  // Waits for the failure itself, not for CONNECTED, which must not turn up in the events at all.
  ASSERT_TRUE(client.wait_for_event("TUN_SETUP_FAILED", kConnectBudget))
      << ::testing::PrintToString(client.events());
  // The session has already failed, so stop() is used here to join the runner and get at its
  // status.
  const auto& status = running.stop();
  EXPECT_TRUE(status.error);
  EXPECT_EQ(status.status, "TUN_SETUP_FAILED");
  EXPECT_THAT(client.events(), ::testing::Not(::testing::Contains("CONNECTED")));
}

}  // namespace
}  // namespace qv::openvpn

namespace qv::openvpn {
namespace {

std::int64_t error_count(const openvpn_core::Client& client, std::string_view name) {
  // The position of a name in kErrorNames is the index of its counter, the same pairing that
  // report_errors() in the shim uses. The name must be one of the list.
  const auto found = std::ranges::find(openvpn_core::kErrorNames, name);
  return client.stats_value(
      static_cast<std::size_t>(found - std::begin(openvpn_core::kErrorNames)));
}

// A relay between our client and the server replays, reorders and forges the server's data
// packets: pings pass, replays and forgeries are counted and dropped.
TEST_F(OpenVpnCoreWorld, ReplayedReorderedAndForgedDataPacketsAreDroppedOrAcceptedByTheWindow) {
  const ServiceWorld& world = *world_;
  const auto port = world.start_openvpn_variant(local_service::OpenVpnVariant::Relay);
  ASSERT_TRUE(port.has_value()) << port.error();
  // The relay is asked for after its variant has been started, and the null check comes before the
  // modes are set through it.
  auto* relay = world.service().openvpn_relay();
  ASSERT_NE(relay, nullptr);
  RunningClient running(world, profile(*port, false));
  WorldClient& client = running.client();
  ASSERT_TRUE(client.wait_for_event("CONNECTED", kConnectBudget))
      << ::testing::PrintToString(client.events());
  struct Case {
    local_service::RelayMode mode;
    std::string_view counter;  // grows in this mode; empty: none must
  };
  // One session goes through all three modes, which are switched while the tunnel is up. Reordered
  // packets must not be counted as errors, whereas replayed and forged ones must each raise their
  // own counter.
  for (const auto& [mode, counter] : {Case{local_service::RelayMode::Reorder, ""},
                                      Case{local_service::RelayMode::Replay, "REPLAY_ERROR"},
                                      Case{local_service::RelayMode::Forge, "DECRYPT_ERROR"}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    relay->set_mode(mode);
    // Read anew in each mode, because the counters run on through the whole session: after the
    // replay mode REPLAY_ERROR is already above zero, and only growth from here on says something
    // about the current mode.
    const auto replays = error_count(client, "REPLAY_ERROR");
    const auto forgeries = error_count(client, "DECRYPT_ERROR");
    const auto ping = world.machine().run({"ping", "-c", "20", "-i", "0.05", "-W", "5", "-I",
                                           "tun0", std::string(ServiceWorld::kTargetAddress)});
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->status, 0) << ping->text;
    // The leading space matters, since "100% packet loss" contains the rest of the text too. No
    // ping may be lost in any mode, so the genuine packets have to get through beside the dropped
    // ones.
    EXPECT_THAT(ping->text, ::testing::HasSubstr(" 0% packet loss"));
    if (counter == "REPLAY_ERROR") {
      EXPECT_GT(error_count(client, "REPLAY_ERROR"), replays);
    }
    if (counter == "DECRYPT_ERROR") {
      EXPECT_GT(error_count(client, "DECRYPT_ERROR"), forgeries);
    }
    // Packets that merely change places are still genuine, so neither counter may move, not even
    // by one.
    if (counter.empty()) {
      EXPECT_EQ(error_count(client, "REPLAY_ERROR"), replays);
      EXPECT_EQ(error_count(client, "DECRYPT_ERROR"), forgeries);
    }
  }
  relay->set_mode(local_service::RelayMode::Pass);
  EXPECT_FALSE(running.stop().error);
}

}  // namespace
}  // namespace qv::openvpn
