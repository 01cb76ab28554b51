// The browser-proxy daemon intercepting the designated browser: a copy of curl configured as
// the browser and started through qv-browser in the browser group, against the local service,
// its exits and its origins.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "browser_launch.hpp"
#include "engine_world.hpp"
#include "qv/world/world_user.hpp"

namespace qv::browser_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_core::ConnectionStatus;
using browser_core::RuntimeState;
using testing::kExit;
using world::ServiceWorld;

using testing::kBrowserGroup;

const std::string kCheckUrl = "https://check.origin.test/";
const std::string kMachineSeen = fmt::format("ip={}\n", ServiceWorld::kMachineAddress);
const std::string kExitSeen = fmt::format("ip={}\n", kExit.address);

class DaemonBrowserWorldTest : public testing::EngineWorld<> {
 protected:
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = ServiceWorld::create();
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    const auto dir = world_->world().directory() / "browser";
    ASSERT_NO_FATAL_FAILURE(launch_.install(world_->world(), dir / "bin"));
    user_ = launch_.user();
    in_group_ = user_;
    in_group_.gid = kBrowserGroup;
    daemon_options_ = launch_.daemon_options();
    start_in(*world_, dir);
  }

  void TearDown() override {
    EngineWorld<>::TearDown();
    world_.reset();
  }

  world::Output in_machine(const std::vector<std::string>& argv,
                           const world::WorldUser& user) const {
    return testing::BrowserLaunch::run_as(world_->machine(), user, argv);
  }
  world::Output browse(const std::string& url, std::vector<std::string> options = {}) const {
    return launch_.browse(world_->machine(), url, std::move(options));
  }
  // Debian's curl, as the user in its own group, or in the browser group.
  world::Output curl(const std::string& url, const world::WorldUser& user) const {
    return in_machine({"/usr/bin/curl", "-sS", "--max-time", "30", url}, user);
  }
  // One datagram to an origin's address, and whether it arrived there.
  std::pair<std::string, bool> udp(const world::WorldUser& user) const {
    const int receiver = udp_receiver();
    const auto sent =
        in_machine({QV_BROWSER_TEST_CLIENT, "udp", "203.0.113.10", std::to_string(kUdpPort)}, user);
    pollfd readable{.fd = receiver, .events = POLLIN, .revents = 0};
    const bool arrived = ::poll(&readable, 1, 2000) == 1;
    ::close(receiver);
    return {sent.text, arrived};
  }
  static constexpr std::uint16_t kUdpPort = 4433;
  int udp_receiver() const {
    auto entered = world_->internet().enter();
    EXPECT_TRUE(entered) << entered.error();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kUdpPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  bool browser_table_listed() const {
    auto tables =
        world::run({"ip", "netns", "exec", world_->machine().name(), "nft", "list", "tables"});
    EXPECT_TRUE(tables && tables->status == 0);
    return tables && tables->text.find("quorvel_browser") != std::string::npos;
  }

  // The test client as `user`: what it prints ("sent", what the server sent, "error: ...").
  std::string client(const std::string& mode, std::string_view address, std::uint16_t port,
                     const world::WorldUser& user) const {
    return in_machine({QV_BROWSER_TEST_CLIENT, mode, std::string(address), std::to_string(port)},
                      user)
        .text;
  }

  // Gives the machine the resolver file's text, in place as under `ip netns exec` it must be.
  void write_resolv_conf(std::string_view text) const {
    std::ofstream(world_->resolv_conf()) << text;
  }

  // dnsmasq on kResolver in the internet, answering kResolvedName.
  void start_resolver() const {
    ASSERT_TRUE(world_->internet().check(
        {"ip", "addr", "add", std::string(kResolver) + "/32", "dev", "lo"}));
    auto started = world_->internet().spawn(
        {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
         "--pid-file=", "--log-facility=-", "--bind-interfaces",
         "--listen-address=" + std::string(kResolver),
         fmt::format("--host-record={},{}", kResolvedName, ServiceWorld::kTargetAddress)});
    ASSERT_TRUE(started) << started.error();
    const auto deadline = std::chrono::steady_clock::now() + testing::kBound;
    while ((*started)->log().find("started, version") == std::string::npos) {
      ASSERT_TRUE((*started)->running()) << (*started)->log();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << (*started)->log();
      std::this_thread::sleep_for(20ms);
    }
  }
  static constexpr std::string_view kResolver = "198.51.100.53";
  static constexpr std::string_view kResolvedName = "resolved.test";

  // The name looked up by the system's resolver as `user` (getent's answer, or nothing).
  std::string look_up(const world::WorldUser& user) const {
    return in_machine({"/usr/bin/getent", "ahostsv4", std::string(kResolvedName)}, user).text;
  }

  // Connected, and the table redirects (the runtime record is written a moment before).
  void protect() {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_connect());
    ASSERT_TRUE(logged(kRedirected)) << daemon_->error_log();
  }
  static constexpr std::string_view kRedirected = "browser TCP redirected";

  std::unique_ptr<ServiceWorld> world_;
  testing::BrowserLaunch launch_;
  world::WorldUser user_;
  world::WorldUser in_group_;
};

TEST_F(DaemonBrowserWorldTest, TheBrowsersFlowsLeaveThroughTheExitAndEveryOtherFlowDirectly) {
  ASSERT_NO_FATAL_FAILURE(protect());

  const auto relayed = browse(kCheckUrl);
  EXPECT_EQ(relayed.status, 0) << relayed.text;
  EXPECT_NE(relayed.text.find(kExitSeen), std::string::npos) << relayed.text;

  const auto outside = curl(kCheckUrl, user_);
  EXPECT_NE(outside.text.find(kMachineSeen), std::string::npos) << outside.text;
  const auto unconfigured = curl(kCheckUrl, in_group_);
  EXPECT_NE(unconfigured.text.find(kMachineSeen), std::string::npos)
      << "another program in the group is declined and connected directly: " << unconfigured.text;

  // Ports other than 80 and 443 are refused; without the group nothing even listens there.
  const auto other_port = browse("http://203.0.113.10:8080/");
  EXPECT_NE(other_port.text.find("reset by peer"), std::string::npos) << other_port.text;
  const auto other_port_outside = curl("http://203.0.113.10:8080/", user_);
  EXPECT_NE(other_port_outside.text.find("Failed to connect"), std::string::npos)
      << other_port_outside.text;

  // While protected the group's UDP is rejected at once; others' goes out.
  const auto [rejected, arrived] = udp(in_group_);
  EXPECT_TRUE(rejected.starts_with("error:")) << rejected;
  EXPECT_FALSE(arrived);
  EXPECT_EQ(udp(user_), std::pair(std::string("sent\n"), true));
}

TEST_F(DaemonBrowserWorldTest, TheKillSwitchHoldsThenRefusesAndWithoutItFlowsGoDirect) {
  ASSERT_NO_FATAL_FAILURE(protect());
  service().exit(std::string(kExit.id))->set_down(true);
  EXPECT_EQ(command(R"({"v":1,"type":"CHECK"})")["ok"], true);
  runtime_when([](const RuntimeState& r) { return is(r, ConnectionStatus::blocked); });

  const auto asked = std::chrono::steady_clock::now();
  const auto held = browse(kCheckUrl);
  EXPECT_NE(held.status, 0) << held.text;
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s) << "held for 10 s first";
  EXPECT_NE(held.text.find("reset by peer"), std::string::npos) << held.text;

  const auto off = command(R"({"v":1,"type":"PREFERENCES","preferences":{"killSwitch":false}})");
  ASSERT_EQ(off["ok"], true) << off.dump();
  runtime_when([](const RuntimeState& r) { return is(r, ConnectionStatus::unprotected); });
  const auto direct = browse(kCheckUrl);
  EXPECT_NE(direct.text.find(kMachineSeen), std::string::npos) << direct.text;
  EXPECT_EQ(udp(in_group_), std::pair(std::string("sent\n"), true))
      << "unprotected, UDP goes its way";
}

TEST_F(DaemonBrowserWorldTest, AKilledDaemonRefusesTheBrowserARestartRelaysAndAStopClears) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  daemon_->wait_for_exit(testing::kBound);
  ASSERT_TRUE(browser_table_listed()) << "a killed daemon leaves its table";
  const auto refused = browse(kCheckUrl);
  EXPECT_NE(refused.status, 0) << refused.text;
  EXPECT_EQ(refused.text.find("ip="), std::string::npos) << refused.text;
  // Local addresses are never redirected: the service's own address still answers.
  const auto local =
      browse(fmt::format("https://{}/", ServiceWorld::kInternetAddress), {"insecure"});
  EXPECT_EQ(local.status, 0) << local.text;

  // What the next daemon writes comes from its own first pass.
  fs::remove(group_folder() / "state" / "runtime.json");
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  runtime_when(connected);
  ASSERT_TRUE(logged(kRedirected, 2)) << daemon_->error_log();
  const auto relayed = browse(kCheckUrl);
  EXPECT_NE(relayed.text.find(kExitSeen), std::string::npos) << relayed.text;

  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_EQ(daemon_->wait_for_exit(testing::kBound), 0) << daemon_->error_log();
  EXPECT_FALSE(browser_table_listed());
  const auto after = browse(kCheckUrl);
  EXPECT_NE(after.text.find(kMachineSeen), std::string::npos) << after.text;
}

TEST_F(DaemonBrowserWorldTest, TheGroupsPort53ReachesOnlyTheMachinesResolvers) {
  ASSERT_NO_FATAL_FAILURE(start_resolver());
  ASSERT_NO_FATAL_FAILURE(protect());
  // The resolver file changes while protected, as a network change or a VPN rewrites it.
  write_resolv_conf(fmt::format("nameserver {}\n", kResolver));
  ASSERT_TRUE(logged(fmt::format("the machine's resolvers: {}", kResolver)))
      << daemon_->error_log();

  auto capture = world_->capture({"port", "53"});
  ASSERT_TRUE(capture) << capture.error();
  // The browser's own lookups, by UDP and then by TCP.
  const std::string answer(ServiceWorld::kTargetAddress);
  const auto by_udp = look_up(in_group_);
  EXPECT_NE(by_udp.find(answer), std::string::npos) << by_udp;
  write_resolv_conf(fmt::format("nameserver {}\noptions use-vc\n", kResolver));
  const auto by_tcp = look_up(in_group_);
  EXPECT_NE(by_tcp.find(answer), std::string::npos) << by_tcp;

  // A page's TCP and UDP (STUN, say) to port 53 of any other address are refused at once.
  const std::string other = "203.0.113.10";
  const auto tcp = client("tcp", other, 53, in_group_);
  EXPECT_TRUE(tcp.starts_with("error: connect:")) << tcp;
  const auto udp = client("udp", other, 53, in_group_);
  EXPECT_TRUE(udp.starts_with("error:")) << udp;
  // Outside the group it goes out (where nothing answers).
  const std::string control = "192.0.2.99";
  EXPECT_EQ(client("udp", control, 53, user_), "sent\n");
  std::this_thread::sleep_for(500ms);
  const auto seen = capture->stop();

  EXPECT_NE(seen.find(fmt::format("> {}.53: Flags [S]", kResolver)), std::string::npos)
      << "the lookup by TCP: " << seen;
  EXPECT_NE(seen.find(fmt::format("> {}.53: ", kResolver)), std::string::npos) << seen;
  EXPECT_NE(seen.find(fmt::format("> {}.53: ", control)), std::string::npos) << seen;
  EXPECT_EQ(seen.find(fmt::format("> {}.53: ", other)), std::string::npos) << seen;
}

TEST_F(DaemonBrowserWorldTest, WithoutIpv6LoopbackTheGroupsIpv6TcpNeverLeaves) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_TRUE(world_->add_ipv6_and_lan_neighbour());
  ASSERT_TRUE(world_->machine().check({"ip", "-6", "addr", "del", "::1/128", "dev", "lo"}));
  // The next daemon starts on a machine without ::1.
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_EQ(daemon_->wait_for_exit(testing::kBound), 0) << daemon_->error_log();
  fs::remove(group_folder() / "state" / "runtime.json");
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  runtime_when(connected);
  ASSERT_TRUE(logged(kRedirected, 2)) << daemon_->error_log();

  auto capture = world_->capture({"ip6", "and", "tcp"});
  ASSERT_TRUE(capture) << capture.error();
  const std::string target(ServiceWorld::kTargetAddress6);
  const auto browser = client("tcp", target, 443, in_group_);
  EXPECT_TRUE(browser.starts_with("error: connect:")) << browser;
  const auto relayed = browse(kCheckUrl);
  EXPECT_NE(relayed.text.find(kExitSeen), std::string::npos) << "IPv4 is still relayed";
  // Outside the group the same path leads out.
  client("tcp", target, 444, user_);
  std::this_thread::sleep_for(500ms);
  const auto seen = capture->stop();

  EXPECT_NE(seen.find(fmt::format("> {}.444: ", target)), std::string::npos) << seen;
  EXPECT_EQ(seen.find(fmt::format("> {}.443: ", target)), std::string::npos) << seen;
}

TEST_F(DaemonBrowserWorldTest, TheLauncherRefusesEverySwitchThatCouldRunTheUsersCode) {
  // Each names a program, a library, a launcher prefix or a debugging port; then the spellings
  // that end the switches or are not the product's.
  const std::vector<std::string> refused = {
      "--browser-subprocess-path=/tmp/own",
      "--renderer-cmd-prefix=env LD_PRELOAD=/tmp/own.so",
      "--utility-cmd-prefix=/tmp/own",
      "--gpu-launcher=/tmp/own",
      "--zygote-cmd-prefix=/tmp/own",
      "--remote-debugging-port=9222",
      "--remote-debugging-address=0.0.0.0",
      "--enable-logging=stderr",
      "-renderer-cmd-prefix=/tmp/own",
      "--",
      "-",
  };
  for (const auto& argument : refused) {
    const auto ran = launch_.launch(world_->machine(), {"about:blank", argument, kCheckUrl});
    const auto name = argument.substr(0, argument.find('='));
    EXPECT_EQ(ran.status, 2) << argument << ": " << ran.text;
    EXPECT_NE(ran.text.find(fmt::format("qv-browser: refused {}:", name)), std::string::npos)
        << argument << ": " << ran.text;
    EXPECT_EQ(ran.text.find("curl"), std::string::npos) << "nothing started: " << ran.text;
  }

  // The product's own switches and a plain address start the browser (curl takes the address
  // and reports the switches it does not know).
  const auto started = launch_.launch(world_->machine(), {"--user-data-dir=/tmp/x", kCheckUrl});
  EXPECT_NE(started.text.find("curl: option --user-data-dir=/tmp/x: is unknown"), std::string::npos)
      << started.text;
}

TEST_F(DaemonBrowserWorldTest, TheBrowserGetsOnlyTheSessionsEnvironment) {
  // The user's proxy would take the fetch elsewhere; their home (and its .curlrc) stays.
  const auto fetched = launch_.browse(world_->machine(), kCheckUrl, {},
                                      {"ALL_PROXY=http://127.0.0.1:9", "LANG=C.UTF-8"});
  EXPECT_EQ(fetched.status, 0) << fetched.text;
  EXPECT_NE(fetched.text.find(kMachineSeen), std::string::npos) << fetched.text;
}

}  // namespace
}  // namespace qv::browser_daemon
