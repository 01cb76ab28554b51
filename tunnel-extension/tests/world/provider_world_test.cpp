// The real service and provider with a recording core: what the core is given and what its
// tunnel settings become on the machine.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "extension_world.hpp"
#include "recording_core.hpp"

namespace qv::tunnel_extension::world_test {
namespace {

namespace fs = std::filesystem;
using netext::StatusReport;
using netext::VpnStatus;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kAppSettings = R"({"kill_switch":false})";
constexpr const char* kTunnelSettings =
    R"({"mode":"tunnel","remote_address":"198.51.100.7","addresses":["10.2.0.5/32"],)"
    R"("included_routes":["0.0.0.0/0"],"excluded_routes":["192.168.1.0/24"],)"
    R"("dns_servers":["10.2.0.1"],"mtu":1420,"kill_switch":false})";
// What the core applies for the kill switch.
constexpr const char* kBlockSettings =
    R"({"mode":"block","remote_address":"127.0.0.1","addresses":["10.255.255.254/32",)"
    R"("fd00:7176:726c::1/128"],"included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],)"
    R"("dns_servers":[],"mtu":1280,"kill_switch":true})";

// The start options as the client sends them. The app's settings are not among them: the provider
// adds those from the saved configuration.
const json kConnect = {{"connect", {{"token", "token-1"}, {"location", "se"}}}};

int files_in(const fs::path& folder) {
  std::error_code error;
  // A folder that was never made counts as holding no files; the recursive iterator would throw on
  // it.
  if (!fs::exists(folder, error)) return 0;
  return static_cast<int>(std::count_if(fs::recursive_directory_iterator(folder),
                                        fs::recursive_directory_iterator(),
                                        [](const auto& entry) { return entry.is_regular_file(); }));
}

class ProviderWorld : public ExtensionWorld {
 protected:
  void SetUp() override {
    ExtensionWorld::SetUp();
    // The assertions and skips of the base return only from the base's SetUp, so without this
    // check the service would be started in a world that was not made.
    if (IsSkipped() || HasFatalFailure()) return;
    // The recording core applies these settings when it is told to connect, so they have to be in
    // place before a test starts the tunnel. A test may replace them up to then.
    core_.set_settings_on_connect(kTunnelSettings);
    host_ = std::make_shared<ProviderHost>(host_options(core_.functions(), root_ / "extension"));
    start_service(host_, kAppSettings);
  }
  void TearDown() override {
    // The service first, so that no provider calls the core any more.
    client_.reset();
    // The service holds its own copy of the host pointer through the provider factory, so it goes
    // before host_. core_ is a member and outlives both, which matters because the host calls into
    // it.
    service_.reset();
    host_.reset();
    ExtensionWorld::TearDown();
  }

  // Starts with the options and waits until connected.
  void connect(const json& options = kConnect) {
    // Success here says only that the service took the request. Whether the tunnel came up is told
    // by the status, so a start can succeed here and still end in Disconnected.
    auto started = client_->start(options);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for(VpnStatus::Connected).reached);
  }

  fs::path keychain() const { return root_ / "extension" / "keychain"; }

  RecordingCore core_;
  std::shared_ptr<ProviderHost> host_;
};

TEST_F(ProviderWorld, StartForwardsTheOptionsAndCompletesOnceTheSettingsAreApplied) {
  // An assertion that fails inside connect() returns from connect() alone; this wrapper is what
  // ends the test as well.
  ASSERT_NO_FATAL_FAILURE(connect());

  {
    // The recordings are filled from other threads, so they are read under the core's mutex. The
    // block releases it before the slower checks of the machine.
    std::lock_guard guard(core_.mutex());
    EXPECT_EQ(
        core_.start_paths,
        std::vector<std::string>{
            (root_ / "extension" / "app-groups" / "group.com.bransk.quorvel.direct.vpn").string()});
    ASSERT_EQ(core_.started.size(), 1u);
    json expected = kConnect;
    expected["settings"] = kAppSettings;  // a JSON string holding the settings JSON
    EXPECT_EQ(core_.started[0], expected);
    // Connected on the applied settings alone: the core told of no handshake.
    ASSERT_EQ(core_.applied_fds.size(), 1u);
    // Core and test share one process, so the descriptor number the core was given can be looked
    // up here directly.
    EXPECT_EQ(tun_name(core_.applied_fds[0]), kInterface);
  }
  // A second keychain object over the same folder finds the token, so it was written to disk and
  // not just held by the provider.
  const auto token = SystemKeychainToken(keychain()).read();
  ASSERT_TRUE(token);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token->data()), token->size()), "token-1");

  const auto link = ip_json({"addr", "show", "dev", kInterface});
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0]["mtu"], 1420);
  std::vector<std::string> addresses;
  for (const auto& address : link[0]["addr_info"]) {
    addresses.push_back(
        fmt::format("{}/{}", address["local"].get<std::string>(), address["prefixlen"].get<int>()));
  }
  // Contains and not equality, because the kernel may give the interface further addresses, such
  // as an IPv6 link-local one.
  EXPECT_THAT(addresses, ::testing::Contains("10.2.0.5/32"));
  EXPECT_TRUE(routes_to(ip_json({"route", "show", "table", kTable}), "default"));
  // The excluded range leaves our table through a throw route.
  const auto table = ip_json({"route", "show", "table", kTable});
  EXPECT_TRUE(std::ranges::any_of(table, [](const nlohmann::json& route) {
    return route.value("type", "") == "throw" && route.value("dst", "") == "192.168.1.0/24";
  })) << table.dump();
  EXPECT_THAT(resolv_conf(), HasSubstr("nameserver 10.2.0.1"));
}

TEST_F(ProviderWorld, BlockSettingsRouteEverythingIntoTheSameTun) {
  // Replaces the settings from SetUp, so that the very first settings applied are those of the
  // block.
  core_.set_settings_on_connect(kBlockSettings);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(core_.wait([&] { return core_.applied_fds.size() == 1; }));
  const int first = core_.applied_fds[0];
  EXPECT_EQ(tun_name(first), kInterface);
  EXPECT_TRUE(routes_to(ip_json({"-4", "route", "show", "table", kTable}), "default"));
  EXPECT_TRUE(routes_to(ip_json({"-6", "route", "show", "table", kTable}), "default"));
  // Every packet without the extension's mark is sent to the tunnel's table.
  const auto rules = ip_json({"rule", "show"}).dump();
  EXPECT_THAT(rules, HasSubstr("fwmark"));
  // The tunnel's table again: ip prints it in decimal, and 0x5156 is 20480 + 256 + 80 + 6 = 20822.
  EXPECT_THAT(rules, HasSubstr(R"("table":"20822")"));

  // The tunnel's settings and the block again: the same device and descriptor throughout.
  EXPECT_EQ(core_.apply(kTunnelSettings), first);
  EXPECT_EQ(core_.apply(kBlockSettings), first);
  // The tunnel settings just applied have no IPv6 part, so this shows that going back to the block
  // routes IPv6 into the tunnel again.
  EXPECT_TRUE(routes_to(ip_json({"-6", "route", "show", "table", kTable}), "default"));
  EXPECT_EQ(wait_for(VpnStatus::Connected).last.status, VpnStatus::Connected);
}

TEST_F(ProviderWorld, StopReasonsReachTheCoreAsItsNumbers) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::int32_t core_reason;
    std::optional<std::string> last_error;
  };
  // The number tells who ended the tunnel: 0 for the client, 2 for the core with a reason, 1 for
  // the core without one. Only the core's text becomes the last error of the status.
  const std::vector<Case> cases = {
      {"stop by the client", [&] { ASSERT_TRUE(client_->stop()); }, 0, std::nullopt},
      {"the core ended it with a reason", [&] { core_.stopped("the server went away"); }, 2,
       "the server went away"},
      {"the core ended it without one", [&] { core_.stopped(nullptr); }, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connect());
    c.stop();
    const auto ended = wait_for(VpnStatus::Disconnected);
    ASSERT_TRUE(ended.reached);
    // Compared as optionals, so that a missing error is not taken for one with an empty message.
    EXPECT_EQ(ended.last.last_error ? std::optional(ended.last.last_error->message) : std::nullopt,
              c.last_error);
    // The Disconnected status does not prove that the core's stop has been recorded yet, so this
    // waits for it.
    ASSERT_TRUE(core_.wait([&] { return !core_.stops.empty(); }));
    std::lock_guard guard(core_.mutex());
    EXPECT_EQ(core_.stops, std::vector<std::int32_t>{c.core_reason});
    // One core serves all the rounds. Left in place, the 0 of the first round would make the
    // second find {0, 2} instead of {2}.
    core_.stops.clear();
  }
}

TEST_F(ProviderWorld, ForgetTokenRemovesTheTokenAndFailsTheStart) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(client_->stop());
  ASSERT_TRUE(wait_for(VpnStatus::Disconnected).reached);
  // Shows that there is a token to remove; without it the count of 0 below would prove nothing.
  ASSERT_GE(files_in(keychain()), 1);

  auto started = client_->start(json{{"forget_token", true}});
  // The request itself is accepted. The refusal to connect comes later, as the last error of the
  // status.
  ASSERT_TRUE(started) << started.error();
  const auto ended = wait_for(VpnStatus::Disconnected);
  ASSERT_TRUE(ended.reached);
  ASSERT_TRUE(ended.last.last_error);
  EXPECT_EQ(ended.last.last_error->message, "Signed out");
  EXPECT_EQ(files_in(keychain()), 0);
  EXPECT_FALSE(SystemKeychainToken(keychain()).read());
  std::lock_guard guard(core_.mutex());
  EXPECT_EQ(core_.started.size(), 1u);  // the core was told nothing
}

TEST_F(ProviderWorld, AppMessagesReachOnlyARunningCore) {
  const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
  // No tunnel, no provider: the message is answered without data and never reaches the core.
  auto early = client_->send_message(ping);
  // The outer value says whether the call worked, the inner one whether data came back. Either an
  // error or an answer without data will do here.
  EXPECT_FALSE(early && *early);

  ASSERT_NO_FATAL_FAILURE(connect());
  auto answered = client_->send_message(ping);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(*answered);
  EXPECT_EQ(std::string(answered->value().begin(), answered->value().end()), "pong");
  std::lock_guard guard(core_.mutex());
  // Exactly one "ping": the message sent before the tunnel was up is not delivered late either.
  EXPECT_EQ(core_.messages, std::vector<std::string>{"ping"});
}

TEST_F(ProviderWorld, TheLinkGoingDownReachesTheCoreAsAPath) {
  constexpr const char* kUp = R"({"satisfied":true,"interface":"wired","secure":null})";
  constexpr const char* kDown = R"({"satisfied":false,"interface":"other","secure":null})";
  ASSERT_NO_FATAL_FAILURE(connect());
  // A path is reported without any change of the network, so the core knows its starting point.
  // The test waits for it so that the later change has something to differ from.
  ASSERT_TRUE(core_.wait([&] { return !core_.paths.empty(); }));
  EXPECT_EQ(core_.paths.back(), kUp);

  // This veth is the machine's one way out. The tunnel's own interface stays up, and the path must
  // still become unsatisfied: the tunnel may not count as its own connection.
  ip({"link", "set", "to-internet", "down"});
  // Looks at the latest path only, because taking the link down may be reported in several steps.
  EXPECT_TRUE(core_.wait([&] { return !core_.paths.empty() && core_.paths.back() == kDown; }));
}

TEST_F(ProviderWorld, ACallerOfAnotherUserIsRefused) {
  // Everything the child needs is made before the fork: it only makes system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  const std::string request = R"({"request":"status"})"
                              "\n";
  const std::string refusal =
      R"({"error":"this user may not use the VPN service","ok":false,"refused":true})"
      "\n";
  // The service's threads do not exist in the child, but a lock one of them held, such as the
  // allocator's, would stay locked there. Hence no allocation after this point, and _exit, which
  // skips the test framework and the destructors.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The groups go first and the user last: once the process is no longer root it may not change
    // its groups. All three ids are set, so none is left to return to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(10);
    }
    // The kernel takes the caller's ids when it connects, so the user has to be changed before
    // that.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(11);
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Refused: the refusal line, then the end of the stream; never the status.
    char answer[256];
    std::size_t got = 0;
    // A stream may deliver the line in pieces, so this reads until the end of the stream or a full
    // buffer; `n` starts at 1 just to enter the loop. Anything sent after the refusal would
    // lengthen `answer` and fail the comparison.
    for (ssize_t n = 1; n > 0 && got < sizeof answer;) {
      n = ::read(fd, answer + got, sizeof answer - got);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    ::_exit(std::string_view(answer, got) == refusal ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child cannot report through the test framework, so its exit code carries the step that
  // failed.
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no other user, 11: no connection, 12: not the refusal line alone";
  // A caller of the machine's own user is answered.
  EXPECT_TRUE(client_->status());
}

}  // namespace
}  // namespace qv::tunnel_extension::world_test
