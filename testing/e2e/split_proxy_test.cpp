#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "product_world.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using world::ServiceWorld;

constexpr std::string_view kPort = "7070";

std::string sha256_hex(const fs::path& path) {
  const std::string content = read_text(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Two root-owned copies of one client at different paths, a server on the internet's target
// that answers with the address each connection came from, and the split proxy beside the
// connected tunnel.
class SplitProxyTest : public ProductWorld {
 protected:
  void SetUp() override {
    ProductWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    apps_ = directory_ / "apps";
    for (const char* name : {"chosen", "other"}) {
      fs::create_directories(apps_ / name);
      fs::copy_file(QV_SPLIT_CLIENT_PROGRAM, apps_ / name / "client");
      fs::permissions(apps_ / name / "client", fs::perms(0755));
    }
    std::vector<std::string_view> targets = {ServiceWorld::kTargetAddress};
    if (ipv6_) {
      auto grown = world_->add_ipv6_and_lan_neighbour();
      ASSERT_TRUE(grown.has_value()) << grown.error();
      targets.push_back(ServiceWorld::kTargetAddress6);
    }
    for (const auto target : targets) {
      auto server = world_->internet().spawn(
          {QV_SPLIT_CLIENT_PROGRAM, "serve", std::string(target), std::string(kPort)});
      ASSERT_TRUE(server.has_value()) << server.error();
    }
    split_ = std::make_unique<netext::VpnServiceClient>(socket_path(),
                                                        netext::ConfigurationKind::SplitProxy);
    if (connect_at_set_up_) ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", kill_switch_}}));
  }

  fs::path app(std::string_view name) const { return apps_ / name / "client"; }

  void start_split(const Json& rules) {
    netext::TunnelConfiguration configuration;
    configuration.provider_configuration["split"] = rules.dump();
    configuration.description = "Quorvel Split Tunnel";
    configuration.enabled = true;
    auto saved = split_->save_configuration(configuration);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto started = split_->start(std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (split_status() != netext::VpnStatus::Connected) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  netext::VpnStatus split_status() {
    auto report = split_->status();
    return report ? report->status : netext::VpnStatus::Invalid;
  }

  // The address the server on `target` saw the app's connection (or datagram) come from.
  std::string seen_from(std::string_view name, std::string transport = "tcp",
                        std::string_view target = ServiceWorld::kTargetAddress) {
    const auto output =
        in_machine({app(name).native(), transport, std::string(target), std::string(kPort)});
    EXPECT_EQ(output.status, 0) << output.text << extension_log();
    std::string text = output.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // The target's address and `port`, as the socket calls take it.
  static sockaddr_in target_at(std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(ServiceWorld::kTargetAddress).c_str(), &target.sin_addr);
    return target;
  }

  // A server on the target that never accepts: the kernel completes each connection and holds
  // it queued, up to `backlog`.
  void hold_connections(std::uint16_t port, int backlog, world::UniqueFd& holder) const {
    const auto target = target_at(port);
    auto internet = world_->internet().enter();
    ASSERT_TRUE(internet.has_value()) << internet.error();
    holder = world::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(holder.get(), backlog), 0) << std::strerror(errno);
  }

  bool interception_installed() const {
    return in_machine({"nft", "list", "table", "inet", "quorvel_split"}).status == 0;
  }

  bool kill_switch_ = false;
  // Set before SetUp: the link carries IPv6 too, with a server on the IPv6 target; SetUp
  // connects the tunnel.
  bool ipv6_ = false;
  bool connect_at_set_up_ = true;
  fs::path apps_;
  std::unique_ptr<netext::VpnServiceClient> split_;
};

TEST_F(SplitProxyTest, TheChosenAppGoesAroundTheTunnelAndTheOtherCopyThroughIt) {
  ASSERT_NO_FATAL_FAILURE(start_split({{"apps", {{{"id", app("chosen").native()}}}}}));
  EXPECT_EQ(seen_from("chosen"), ServiceWorld::kMachineAddress);
  EXPECT_THAT(seen_from("other"), StartsWith("10.64."));
  EXPECT_EQ(seen_from("chosen", "udp"), ServiceWorld::kMachineAddress);
  EXPECT_THAT(seen_from("other", "udp"), StartsWith("10.64."));

  // The chosen app's DNS stays in the tunnel: nothing to port 53 on the link in the clear.
  auto dns = world_->capture({"udp", "port", "53"});
  ASSERT_TRUE(dns.has_value()) << dns.error();
  in_machine({app("chosen").native(), "udp", std::string(ServiceWorld::kDnsAddress), "53"});
  EXPECT_TRUE(packets(dns->stop()).empty());

  // A range takes TCP from any app.
  const std::string ranges = Json{{"ranges", {"198.51.100.0/24"}}}.dump();
  auto sent = split_->send_message(
      std::span(reinterpret_cast<const std::uint8_t*>(ranges.data()), ranges.size()));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(seen_from("other"), ServiceWorld::kMachineAddress);

  // The user's disconnect cancels the proxy, and its table goes with it.
  EXPECT_TRUE(interception_installed());
  stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (split_status() != netext::VpnStatus::Disconnected) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << extension_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(interception_installed());
}

TEST_F(SplitProxyTest, ARequirementPinsTheBinaryAndOnlyTheAllowedUserChangesTheRules) {
  const Json pinned = {
      {"apps",
       {{{"id", app("chosen").native()},
         {"designated_requirement", fmt::format("sha256 \"{}\"", sha256_hex(app("chosen")))}}}}};
  ASSERT_NO_FATAL_FAILURE(start_split(pinned));
  EXPECT_EQ(seen_from("chosen"), ServiceWorld::kMachineAddress);

  // Another uid's message is dropped unread: the rules stay.
  const auto refused = in_machine({"setpriv", "--reuid", "65534", "--regid", "65534",
                                   "--clear-groups", QV_VPN_CTL_PROGRAM, "--socket",
                                   socket_path().native(), "--split-proxy", "message", "{}"});
  EXPECT_NE(refused.status, 0) << refused.text;
  EXPECT_EQ(seen_from("chosen"), ServiceWorld::kMachineAddress);

  // The chosen binary replaced by another file: its flows go through the tunnel.
  fs::remove(app("chosen"));
  fs::copy_file(QV_SPLIT_CLIENT_PROGRAM, app("chosen"));
  std::ofstream(app("chosen"), std::ios::app) << "another build";
  fs::permissions(app("chosen"), fs::perms(0755));
  EXPECT_THAT(seen_from("chosen"), StartsWith("10.64."));
}

TEST_F(SplitProxyTest, NoInterceptionRuleOutlivesAKilledExtension) {
  ASSERT_NO_FATAL_FAILURE(start_split({{"apps", {{{"id", app("chosen").native()}}}}}));
  ASSERT_TRUE(interception_installed());
  ASSERT_NO_FATAL_FAILURE(kill_extension());
  ASSERT_NO_FATAL_FAILURE(start_extension());
  EXPECT_FALSE(interception_installed());
  const auto rules = in_machine({"ip", "rule", "show"});
  EXPECT_THAT(rules.text, ::testing::Not(HasSubstr("0x5158"))) << rules.text;
}

// More than FD_SETSIZE descriptors held by the extension: every TCP connection of the machine
// is intercepted while an app is chosen, and each declined one held open at both ends costs
// the extension its accepted socket, its relay's socket and their duplicates.
TEST_F(SplitProxyTest, NftablesChangesApplyWhileTheExtensionHoldsMoreThan1024Descriptors) {
  constexpr std::size_t kHeldConnections = 700;
  // Every descriptor below FD_SETSIZE (1024) taken, with some to spare.
  constexpr std::size_t kBeyondSelect = 1100;
  constexpr std::uint16_t kHoldingPort = 7071;
  ASSERT_NO_FATAL_FAILURE(start_split({{"apps", {{{"id", app("chosen").native()}}}}}));
  // The extension's lowest free descriptor number: what its next socket gets.
  const auto lowest_free = [&] {
    std::set<std::size_t> open;
    std::error_code error;
    const auto folder = fs::path("/proc") / std::to_string(extension_->pid()) / "fd";
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      open.insert(std::stoul(entry.path().filename().string()));
    }
    std::size_t free = 0;
    while (open.contains(free)) ++free;
    return free;
  };
  const auto target = target_at(kHoldingPort);
  world::UniqueFd holder;
  ASSERT_NO_FATAL_FAILURE(
      hold_connections(kHoldingPort, static_cast<int>(2 * kHeldConnections), holder));
  std::vector<world::UniqueFd> held;
  {
    auto inside = world_->machine().enter();
    ASSERT_TRUE(inside.has_value()) << inside.error();
    for (std::size_t i = 0; i < kHeldConnections; ++i) {
      world::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(fd) << std::strerror(errno);
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0)
          << i << ": " << std::strerror(errno);
      held.push_back(std::move(fd));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lowest_free() < kBeyondSelect && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::size_t open = lowest_free();
  ASSERT_GE(open, kBeyondSelect) << extension_log();

  // A rules message that changes the interception: ranges only, no app, and none that takes
  // the held connections.
  const std::string ranges = Json{{"ranges", {"203.0.113.0/24"}}}.dump();
  const auto asked = std::chrono::steady_clock::now();
  auto sent = split_->send_message(
      std::span(reinterpret_cast<const std::uint8_t*>(ranges.data()), ranges.size()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(sent.has_value()) << sent.error() << extension_log();
  std::cout << "the extension held descriptors 0 to " << open - 1
            << "; the interception changed in " << took.count() << " ms\n";
  RecordProperty("descriptors_held", static_cast<int>(open));
  RecordProperty("interception_change_ms", static_cast<int>(took.count()));
  // Well under a second on an idle machine; loose for a loaded one.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(in_machine({"nft", "list", "table", "inet", "quorvel_split"}).text,
              HasSubstr("203.0.113.0/24"));
  ASSERT_TRUE(extension_->running()) << extension_log();

  // The orderly stop, with the descriptors still held, restores the machine.
  EXPECT_EQ(extension_->stop(std::chrono::seconds(30)), 0) << extension_log();
  const auto tables = in_machine({"nft", "list", "tables"});
  EXPECT_THAT(tables.text, Not(HasSubstr("quorvel"))) << tables.text;
  EXPECT_THAT(read_text(world_->resolv_conf()),
              Not(HasSubstr(fmt::format("nameserver {}", ServiceWorld::kDnsAddress))));
  for (const char* family : {"-4", "-6"}) {
    // The tunnel's and the interception's rules have priorities 0x5150 to 0x515f.
    std::istringstream rules(in_machine({"ip", family, "rule", "show"}).text);
    for (std::string line; std::getline(rules, line);) {
      const int priority = std::atoi(line.c_str());
      EXPECT_FALSE(priority >= 0x5150 && priority < 0x5160) << line;
    }
    const auto routes = in_machine({"ip", family, "route", "show", "table", "all"});
    EXPECT_THAT(routes.text, Not(HasSubstr("qvtun0"))) << family;
  }
}

TEST_F(SplitProxyTest, RangesPastTheCoresBoundAreRefusedWithItsTextAndTheBoundIsApplied) {
  ASSERT_NO_FATAL_FAILURE(start_split({{"ranges", {"192.0.2.0/24"}}}));
  const auto send_ranges = [&](std::size_t count) {
    Json ranges = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      ranges.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
    }
    const std::string text = Json{{"ranges", ranges}}.dump();
    return split_->send_message(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const auto table = [&] {
    return in_machine({"nft", "list", "table", "inet", "quorvel_split"}).text;
  };

  auto refused = send_ranges(1025);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "too many IP ranges (1025; at most 1024)");
  EXPECT_THAT(table(), HasSubstr("192.0.2.0/24"));

  const auto asked = std::chrono::steady_clock::now();
  auto taken = send_ranges(1024);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(taken.has_value()) << taken.error() << extension_log();
  std::cout << "1024 ranges intercepted in " << took.count() << " ms\n";
  RecordProperty("ranges_1024_change_ms", static_cast<int>(took.count()));
  const std::string applied = table();
  EXPECT_THAT(applied, HasSubstr("10.3.255.0/24"));
  EXPECT_THAT(applied, Not(HasSubstr("192.0.2.0/24")));
}

// One user's flood of connections while the split proxy runs: the flows past its cap are
// refused at once, and another user's new connection, and the chosen app's, are established
// at once (a dropped handshake would take the 1 s of its first retry) and answered soon, their
// set-ups taking turns with the flood's.
TEST_F(SplitProxyTest, OneUsersFloodOfFlowsLeavesOtherUsersConnectingAtOnce) {
  constexpr int kFlood = 15000;
  constexpr uid_t kFlooder = 65534;
  constexpr uid_t kOtherUser = 65533;
  constexpr long long kEstablishedMs = 1000;
  // Loose: a few hundred milliseconds measured while the flood's first relays are set up.
  constexpr long long kAnsweredMs = 3000;
  ASSERT_NO_FATAL_FAILURE(start_split({{"apps", {{{"id", app("chosen").native()}}}}}));
  auto flooder = world_->machine().spawn(
      {"prlimit", fmt::format("--nofile={}", kFlood + 64), "--", "setpriv",
       fmt::format("--reuid={}", kFlooder), fmt::format("--regid={}", kFlooder), "--clear-groups",
       "--", app("other").native(), "flood", std::to_string(kFlood),
       std::string(ServiceWorld::kTargetAddress), std::string(kPort)});
  ASSERT_TRUE(flooder.has_value()) << flooder.error();
  ASSERT_TRUE(eventually([&] { return (*flooder)->log().find("started") != std::string::npos; },
                         std::chrono::seconds(60)))
      << (*flooder)->log();

  // How long the connect and the whole answer took, and the address the server saw.
  struct Asked {
    long long connected_ms = 0;
    long long answered_ms = 0;
    std::string seen;
  };
  const auto ask = [&](std::optional<uid_t> user, std::string_view name) {
    const std::vector<std::string> argv = {
        app(name).native(), "timed", std::string(ServiceWorld::kTargetAddress), std::string(kPort)};
    const auto output = user ? run_as(*user, *user, argv) : in_machine(argv);
    EXPECT_EQ(output.status, 0) << name << ": " << output.text;
    Asked asked;
    std::istringstream(output.text) >> asked.connected_ms >> asked.answered_ms >> asked.seen;
    return asked;
  };
  long long slowest_connect = 0;
  long long slowest_answer = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto other = ask(kOtherUser, "other");
    EXPECT_THAT(other.seen, StartsWith("10.64."));
    const auto chosen = ask(std::nullopt, "chosen");
    EXPECT_EQ(chosen.seen, ServiceWorld::kMachineAddress);
    for (const auto& asked : {other, chosen}) {
      EXPECT_LE(asked.connected_ms, kEstablishedMs);
      EXPECT_LE(asked.answered_ms, kAnsweredMs);
      slowest_connect = std::max(slowest_connect, asked.connected_ms);
      slowest_answer = std::max(slowest_answer, asked.answered_ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::cout << "during the flood: slowest connect " << slowest_connect << " ms, slowest answer "
            << slowest_answer << " ms\n";
  RecordProperty("slowest_connect_ms", std::to_string(slowest_connect));
  RecordProperty("slowest_answer_ms", std::to_string(slowest_answer));
  EXPECT_THAT(extension_log(), HasSubstr(fmt::format("refused a flow of uid {}", kFlooder)));
  EXPECT_TRUE((*flooder)->running()) << (*flooder)->log();
}

// The split proxy stopped while the chosen app's connections are being relayed and more keep
// arriving: every relay ends with the proxy, none is taken after its stop, and the extension
// runs on once the app's connections end. (Before, flows taken during the stop were relayed
// on, and their end reached the interception's event loop after it was gone; under ASan that
// ended the extension.) The server never accepts, so no relay ends by itself.
TEST_F(SplitProxyTest, StoppingTheProxyWhileFlowsArriveEndsEveryRelayAndTheExtensionRunsOn) {
  constexpr int kFlows = 1500;
  constexpr int kRelayedAtStop = 100;
  constexpr std::uint16_t kHoldingPort = 7072;
  world::UniqueFd holder;
  ASSERT_NO_FATAL_FAILURE(hold_connections(kHoldingPort, 2 * kFlows, holder));
  // The relays' connections, which leave from the machine's link address.
  const auto relayed = [&] {
    const auto listed = in_machine(
        {"ss", "-Htn", "state", "established", "src", std::string(ServiceWorld::kMachineAddress),
         "dst", fmt::format("{}:{}", ServiceWorld::kTargetAddress, kHoldingPort)});
    return static_cast<int>(std::ranges::count(listed.text, '\n'));
  };
  ASSERT_NO_FATAL_FAILURE(start_split({{"apps", {{{"id", app("chosen").native()}}}}}));
  auto flows = world_->machine().spawn({app("chosen").native(), "flood", std::to_string(kFlows),
                                        std::string(ServiceWorld::kTargetAddress),
                                        std::to_string(kHoldingPort)});
  ASSERT_TRUE(flows.has_value()) << flows.error();
  ASSERT_TRUE(eventually([&] { return relayed() >= kRelayedAtStop; }, std::chrono::seconds(60)))
      << extension_log();
  auto stopped = split_->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  ASSERT_TRUE(eventually([&] { return split_status() == netext::VpnStatus::Disconnected; },
                         std::chrono::seconds(20)))
      << extension_log();
  EXPECT_TRUE(eventually([&] { return relayed() == 0; }, std::chrono::seconds(10)))
      << relayed() << " connections still relayed after the stop";
  // The app's connections end.
  (*flows)->stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(extension_->running()) << extension_log();
  EXPECT_THAT(extension_log(), Not(HasSubstr("AddressSanitizer")));
  EXPECT_EQ(extension_->stop(std::chrono::seconds(30)), 0) << extension_log();
}

// The same choice over IPv6, with the split proxy started before or after the tunnel and the
// kill switch off or on: the chosen app's TCP and UDP to the IPv6 target leave from the link's
// IPv6 address; the other app's go into the tunnel, which has no IPv6 address and carries no
// IPv6 beyond it.
struct Ipv6Case {
  bool proxy_first;
  bool kill_switch;
};

class SplitProxyIpv6Test : public SplitProxyTest, public ::testing::WithParamInterface<Ipv6Case> {
 protected:
  SplitProxyIpv6Test() {
    ipv6_ = true;
    connect_at_set_up_ = false;
    kill_switch_ = GetParam().kill_switch;
  }
};

TEST_P(SplitProxyIpv6Test, TheChosenAppsIpv6LeavesFromTheLinkAndTheOtherAppsGoesIntoTheTunnel) {
  const Json rules = {{"apps", {{{"id", app("chosen").native()}}}}};
  if (GetParam().proxy_first) ASSERT_NO_FATAL_FAILURE(start_split(rules));
  ASSERT_NO_FATAL_FAILURE(connect({{"kill_switch", kill_switch_}}));
  if (!GetParam().proxy_first) ASSERT_NO_FATAL_FAILURE(start_split(rules));
  const std::string target6(ServiceWorld::kTargetAddress6);
  const std::string to_target = fmt::format("> {}.{}:", target6, kPort);
  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    auto chosen_link = world_->capture({"ip6", "and", "host", target6});
    ASSERT_TRUE(chosen_link.has_value()) << chosen_link.error();
    EXPECT_EQ(seen_from("chosen", transport, target6), ServiceWorld::kMachineAddress6);
    EXPECT_THAT(chosen_link->stop(), HasSubstr(to_target));
    EXPECT_EQ(seen_from("chosen", transport), ServiceWorld::kMachineAddress);
    EXPECT_THAT(seen_from("other", transport), StartsWith("10.64."));

    auto link = world_->capture({"ip6", "and", "host", target6});
    ASSERT_TRUE(link.has_value()) << link.error();
    auto tun = capture_tun();
    ASSERT_TRUE(tun.has_value()) << tun.error();
    const auto other =
        in_machine({"timeout", "2", app("other").native(), transport, target6, std::string(kPort)});
    EXPECT_NE(other.status, 0) << other.text;
    (*tun)->stop();
    EXPECT_THAT((*tun)->log(), HasSubstr(to_target));
    EXPECT_THAT(link->stop(), Not(HasSubstr(to_target)));
  }
}

INSTANTIATE_TEST_SUITE_P(ProxyStarted, SplitProxyIpv6Test,
                         ::testing::Values(Ipv6Case{false, false}, Ipv6Case{true, false},
                                           Ipv6Case{false, true}, Ipv6Case{true, true}),
                         [](const ::testing::TestParamInfo<Ipv6Case>& info) {
                           return fmt::format("{}TheTunnel{}",
                                              info.param.proxy_first ? "Before" : "After",
                                              info.param.kill_switch ? "WithTheKillSwitch" : "");
                         });

class SplitProxyBlockTest : public SplitProxyTest {
 protected:
  SplitProxyBlockTest() { kill_switch_ = true; }
};

// The core notices the dead server within its tunnel check (about 30 s) and blocks. With the
// service's API unreachable too, no new offer brings tunnel settings back.
TEST_F(SplitProxyBlockTest, TheKillSwitchsBlockStopsTheChosenAppToo) {
  ASSERT_NO_FATAL_FAILURE(start_split({{"apps", {{{"id", app("chosen").native()}}}}}));
  EXPECT_EQ(seen_from("chosen"), ServiceWorld::kMachineAddress);
  auto filtered =
      world_->set_internet_filter(fmt::format("tcp dport {} drop", ServiceWorld::kServicePort));
  ASSERT_TRUE(filtered.has_value()) << filtered.error();
  world_->stop_wireguard_server();
  const Json lost = wait_for_state("reconnecting", std::chrono::seconds(45));
  ASSERT_EQ(lost.value("type", ""), "reconnecting") << lost.dump() << extension_log();
  const auto blocked = in_machine({app("chosen").native(), "tcp",
                                   std::string(ServiceWorld::kTargetAddress), std::string(kPort)});
  EXPECT_NE(blocked.status, 0) << blocked.text;
  EXPECT_FALSE(interception_installed()) << extension_log();
}

}  // namespace
}  // namespace qv::e2e
