// The browser's interception in a machine world: the test's servers on the internet side, the
// interception inside the machine, and clients run as a world user in the browser group.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "qv/netext/browser_interception.hpp"
#include "qv/world/world_user.hpp"
#include "world_fixture.hpp"

namespace qv::netext {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr gid_t kBrowserGroup = 4200;
// Also used as a group id: a client run with it as its group is outside the browser group.
constexpr uid_t kUser = 4100;
constexpr std::uint16_t kWebPort = 8080;
constexpr std::uint16_t kUdpPort = 9999;
constexpr std::string_view kTable = "qv_browser_test";
// The machine's resolver, on the internet's loopback beside 203.0.113.7.
constexpr std::string_view kResolver = "203.0.113.53";

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port is zero, so the kernel picks a free one and the bind depends on whether ::1 is
  // assigned in the current namespace.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// What the handler keeps of a flow for the test to check; the socket stays with the handler.
struct SeenFlow {
  tcp::endpoint destination;
  FlowMetaData metaData;
};

// The test thread runs clients and waits for them while thread_ runs the servers and the
// interception's handler. Flows pass from one to the other through flows_, under mutex_.
class BrowserInterceptionWorld : public testing::MachineWorld {
 protected:
  void SetUp() override {
    MachineWorld::SetUp();
    // A skip or a fatal failure in the base only returns from the base, so it has to be checked
    // here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ipv6_ = has_ipv6_loopback();
    if (ipv6_) {
      // With nodad the address skips duplicate address detection and can be used at once.
      ip({"addr", "add", "2001:db8:1::1/64", "dev", "to-internet", "nodad"});
      ASSERT_TRUE(internet_->check(
          {"ip", "addr", "add", "2001:db8:1::2/64", "dev", "to-machine", "nodad"}));
    }
    // A private address on the internet side, where the servers answer too, so a test can tell
    // that local blocks are not redirected.
    ASSERT_TRUE(internet_->check({"ip", "addr", "add", "10.9.0.2/32", "dev", "lo"}));
    ASSERT_TRUE(
        internet_->check({"ip", "addr", "add", std::string(kResolver) + "/32", "dev", "lo"}));
    resolv_conf_ = world_->directory() / "resolv.conf";
    // The file is written before the interception is made, which is given its path.
    name_resolver(kResolver);
    start_servers();
    thread_ = std::thread([this] { io_.run(); });

    auto user = world::make_user(*world_, kUser, kUser);
    ASSERT_TRUE(user) << user.error();
    const auto bin = world_->directory() / "bin";
    fs::create_directories(bin);
    // The clients run as kUser, who does not own the folder, so others need read and execute to
    // reach the programs in it.
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // One client under three names: "browser" is in the list, "other" is not, and "loose" is in
    // the list but its group may write to it.
    for (const char* name : {"browser", "other", "loose"}) {
      fs::copy_file(QV_BROWSER_TEST_CLIENT, bin / name);
    }
    fs::permissions(bin / "loose", fs::perms::group_write, fs::perm_options::add);
    executables_ = std::make_shared<BrowserExecutables>(std::vector<BrowserExecutable>{
        {bin / "browser", "com.apple.safari"}, {bin / "loose", "com.example.loose"}});
    bin_ = bin;
    make_interception();
  }

  void TearDown() override {
    // The interception goes first, while the loop still runs. The thread is joined before the
    // acceptors are destroyed, because the accept handlers refer to them.
    interception_.reset();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    servers_.clear();
  }

  // A failed assertion here only returns to the caller, so a test that goes on to use
  // interception_ should check for fatal failures after the call.
  void make_interception() {
    auto made = make_browser_interception(
        io_.get_executor(),
        BrowserInterceptionOptions{std::string(kTable), kBrowserGroup, executables_, resolv_conf_},
        [this](RedirectedFlow flow) {
          {
            // The flow is recorded before the answer is written, so a client that has read
            // "redirected" finds its flow already in flows_.
            std::lock_guard lock(mutex_);
            flows_.push_back(SeenFlow{flow.destination, flow.metaData});
          }
          asio::error_code ignored;
          asio::write(flow.socket, asio::buffer(std::string_view("redirected\n")), ignored);
        });
    ASSERT_TRUE(made) << made.error();
    interception_ = std::move(*made);
  }

  // Servers on every address of the internet namespace that answer "direct".
  void start_servers() {
    // A socket belongs to the network namespace it was created in, so the acceptors are opened
    // while `entered` holds this thread in the internet's.
    auto entered = internet_->enter();
    ASSERT_TRUE(entered) << entered.error();
    for (const std::uint16_t port : {kWebPort, std::uint16_t{53}}) {
      auto server = std::make_unique<tcp::acceptor>(io_);
      server->open(tcp::v6());
      // One IPv6 acceptor takes IPv4 connections as well, so each port needs a single server.
      server->set_option(asio::ip::v6_only(false));
      server->set_option(tcp::acceptor::reuse_address(true));
      server->bind(tcp::endpoint(tcp::v6(), port));
      server->listen();
      serve(*server);
      // serve keeps a reference to the acceptor; the unique_ptr keeps its address fixed when the
      // vector grows.
      servers_.push_back(std::move(server));
    }
  }

  void serve(tcp::acceptor& server) {
    server.async_accept([this, &server](asio::error_code error, tcp::socket socket) {
      if (error) return;
      // A write error is left in `error` and not looked at, so a client that has gone does not
      // stop the accepting. An error from the accept itself does.
      asio::write(socket, asio::buffer(std::string_view("direct\n")), error);
      serve(server);
    });
  }

  // The client's output, run as the world user with `group` as its only group.
  std::string run(const std::string& program, gid_t group, const std::string& mode,
                  const std::string& address, std::uint16_t port) {
    // The user is the same for each client and the other groups are cleared, so two runs of one
    // program with different groups differ only in the group. The environment is emptied but for
    // the one sanitizer option.
    auto output = machine_->run({"setpriv", "--reuid=" + std::to_string(kUser),
                                 "--regid=" + std::to_string(group), "--clear-groups", "--", "env",
                                 "-i", "ASAN_OPTIONS=detect_leaks=0", (bin_ / program).native(),
                                 mode, address, std::to_string(port)});
    // A failed run gives its error text as the output, so the comparison in the test fails and
    // shows the reason.
    if (!output) return output.error();
    return output->text;
  }

  std::string browser_tcp(const std::string& address, std::uint16_t port = kWebPort) {
    return run("browser", kBrowserGroup, "tcp", address, port);
  }

  void name_resolver(std::string_view address) {
    // The stream is a temporary, so the file is closed and complete when the statement ends.
    std::ofstream(resolv_conf_) << "# the machine's\nnameserver " << address << "\n";
  }

  std::vector<SeenFlow> take_flows() {
    std::lock_guard lock(mutex_);
    // Empties the list, so that each check counts only the flows since the last one.
    return std::exchange(flows_, {});
  }

  bool table_listed() {
    return machine_->check({"nft", "list", "table", "inet", std::string(kTable)}).has_value();
  }

  bool ipv6_ = false;
  fs::path bin_;
  fs::path resolv_conf_;
  std::shared_ptr<BrowserExecutables> executables_;
  asio::io_context io_;
  // Keeps run() from returning when no handler is pending; TearDown releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  std::vector<std::unique_ptr<tcp::acceptor>> servers_;
  std::unique_ptr<BrowserInterception> interception_;
  std::mutex mutex_;
  std::vector<SeenFlow> flows_;
};

TEST_F(BrowserInterceptionWorld, TheGroupsTcpIsRedirectedWithItsOriginalDestination) {
  // Before any rule, and with the group outside, every flow goes direct.
  EXPECT_EQ(browser_tcp("203.0.113.7"), "direct\n");
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  struct Case {
    std::string address;
    tcp::endpoint destination;
  };
  std::vector<Case> cases = {
      {"203.0.113.7", tcp::endpoint(asio::ip::make_address("203.0.113.7"), kWebPort)},
      // A dual-stack socket sends IPv4.
      {"::ffff:203.0.113.7", tcp::endpoint(asio::ip::make_address("203.0.113.7"), kWebPort)},
  };
  if (ipv6_) {
    cases.push_back(
        {"2001:db8:1::2", tcp::endpoint(asio::ip::make_address("2001:db8:1::2"), kWebPort)});
  }
  for (const auto& item : cases) {
    SCOPED_TRACE(item.address);
    EXPECT_EQ(browser_tcp(item.address), "redirected\n");
    const auto flows = take_flows();
    // Exactly one flow for one connection: the handler ran, and ran once.
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].destination, item.destination);
    EXPECT_EQ(flows[0].metaData.sourceAppSigningIdentifier, "com.apple.safari");
  }
  // The same program and user as above with another group goes direct, so it is the group that the
  // rules match.
  EXPECT_EQ(run("browser", kUser, "tcp", "203.0.113.7", kWebPort), "direct\n");
  // Applying with both switches off brings the direct way back without clear() and without making
  // the interception anew.
  ASSERT_TRUE(interception_->apply({.redirect_tcp = false, .reject_udp = false}));
  EXPECT_EQ(browser_tcp("203.0.113.7"), "direct\n");
  EXPECT_TRUE(take_flows().empty());
}

TEST_F(BrowserInterceptionWorld, LocalBlocksAndTheResolversPort53GoDirectOtherPort53IsRefused) {
  const auto dns = testing::udp_listener(*internet_, 53);
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = true}));
  EXPECT_EQ(browser_tcp("10.9.0.2"), "direct\n");
  // Checks both sides of the port 53 rule, so that it can run again with the two addresses swapped
  // after the resolver changes. The servers listen on both addresses, so a refusal comes from the
  // rules and not from a missing server.
  const auto port_53_goes = [&](const std::string& resolver, const std::string& other) {
    EXPECT_EQ(browser_tcp(resolver, 53), "direct\n");
    EXPECT_EQ(run("browser", kBrowserGroup, "udp", resolver, 53), "sent\n");
    EXPECT_TRUE(testing::receives(dns.get()));
    const auto tcp_refused = browser_tcp(other, 53);
    EXPECT_TRUE(tcp_refused.starts_with("error: connect:")) << tcp_refused;
    const auto udp_refused = run("browser", kBrowserGroup, "udp", other, 53);
    EXPECT_TRUE(udp_refused.starts_with("error:")) << udp_refused;
    // The client's error alone does not prove that nothing was sent, so the listener is asked as
    // well.
    EXPECT_FALSE(testing::receives(dns.get()));
    // Outside the group port 53 is not touched.
    EXPECT_EQ(run("browser", kUser, "tcp", other, 53), "direct\n");
  };
  port_53_goes(std::string(kResolver), "203.0.113.7");
  // Port 53 and the local block went past the handler altogether: no flow was recorded for them.
  EXPECT_TRUE(take_flows().empty());

  // A new resolver file is followed without another apply.
  name_resolver("203.0.113.7");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (browser_tcp("203.0.113.7", 53) != "direct\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  port_53_goes("203.0.113.7", std::string(kResolver));
  EXPECT_TRUE(take_flows().empty());
}

TEST_F(BrowserInterceptionWorld, WithoutIpv6LoopbackTheGroupsIpv6TcpIsRefused) {
  if (!ipv6_) GTEST_SKIP() << "no IPv6 in this world";
  // The old interception goes and ::1 is removed before the new one is made, so the new one is set
  // up in a machine without IPv6 loopback.
  interception_.reset();
  ip({"-6", "addr", "del", "::1/128", "dev", "lo"});
  ASSERT_FALSE(has_ipv6_loopback());
  ASSERT_NO_FATAL_FAILURE(make_interception());
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  const auto refused = browser_tcp("2001:db8:1::2");
  EXPECT_TRUE(refused.starts_with("error: connect:")) << refused;
  EXPECT_EQ(run("browser", kUser, "tcp", "2001:db8:1::2", kWebPort), "direct\n");
  // IPv4 is still redirected, and the resolver's port 53 still goes direct.
  EXPECT_EQ(browser_tcp("203.0.113.7"), "redirected\n");
  EXPECT_EQ(browser_tcp(std::string(kResolver), 53), "direct\n");
  // The one flow is the IPv4 web connection; the refused IPv6 one and the one to port 53 left
  // none.
  EXPECT_EQ(take_flows().size(), 1u);
}

TEST_F(BrowserInterceptionWorld, TheGroupsUdpIsRejectedOnlyWhenAsked) {
  const auto web = testing::udp_listener(*internet_, kUdpPort);
  const auto dns = testing::udp_listener(*internet_, 53);
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  // "sent" only says that the client's send succeeded; the listener then shows that the datagram
  // arrived.
  EXPECT_EQ(run("browser", kBrowserGroup, "udp", "203.0.113.7", kUdpPort), "sent\n");
  EXPECT_TRUE(testing::receives(web.get()));

  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = true}));
  // The rejection reaches the client as an error and is not a silent drop.
  EXPECT_TRUE(run("browser", kBrowserGroup, "udp", "203.0.113.7", kUdpPort).starts_with("error:"));
  EXPECT_FALSE(testing::receives(web.get()));
  // Outside the group, to local blocks and to port 53 it still goes.
  EXPECT_EQ(run("browser", kUser, "udp", "203.0.113.7", kUdpPort), "sent\n");
  EXPECT_TRUE(testing::receives(web.get()));
  EXPECT_EQ(run("browser", kBrowserGroup, "udp", "10.9.0.2", kUdpPort), "sent\n");
  EXPECT_TRUE(testing::receives(web.get()));
  EXPECT_EQ(run("browser", kBrowserGroup, "udp", std::string(kResolver), 53), "sent\n");
  EXPECT_TRUE(testing::receives(dns.get()));
}

TEST_F(BrowserInterceptionWorld, AConnectionToTheListenerItselfIsClosed) {
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  auto listed = machine_->check({"nft", "list", "table", "inet", std::string(kTable)});
  ASSERT_TRUE(listed) << listed.error();
  std::smatch port;
  // The test does not know the listener's port, so it is read from the rule: a listing with
  // "redirect to :40123" gives port[1] as "40123".
  ASSERT_TRUE(std::regex_search(*listed, port, std::regex("ipv4 .*redirect to :(\\d+)")))
      << *listed;
  // Tried from outside the group and from within it, since neither may reach the handler by naming
  // the listener's own address.
  for (const gid_t group : {kUser, kBrowserGroup}) {
    const auto answer = run("browser", group, "tcp", "127.0.0.1", std::stoi(port[1]));
    // Checks only that the answer is missing, so the way in which the client reports the closed
    // connection does not matter.
    EXPECT_EQ(answer.find("redirected"), std::string::npos) << answer;
  }
  EXPECT_TRUE(take_flows().empty());
}

TEST_F(BrowserInterceptionWorld, ClearAndTheEndRemoveTheTable) {
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = true}));
  EXPECT_TRUE(table_listed());
  interception_->clear();
  EXPECT_FALSE(table_listed());
  EXPECT_EQ(browser_tcp("203.0.113.7"), "direct\n");
  // clear() removes the table but leaves the interception usable: a new apply puts the table back
  // and flows are redirected again.
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  EXPECT_EQ(browser_tcp("203.0.113.7"), "redirected\n");
  // Destroying the interception removes the table without a clear() before it.
  interception_.reset();
  EXPECT_FALSE(table_listed());
  EXPECT_EQ(browser_tcp("203.0.113.7"), "direct\n");
}

TEST_F(BrowserInterceptionWorld, ATableLeftByADeadProcessRefusesFlowsUntilReplaced) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child installs the table and is then killed with SIGKILL, so no destructor runs in it and
  // the table outlives its listener.
  const pid_t child = ::fork();
  if (child == 0) {
    asio::io_context io;
    auto made = make_browser_interception(
        io.get_executor(), BrowserInterceptionOptions{std::string(kTable), kBrowserGroup, nullptr},
        [](RedirectedFlow) {});
    const bool applied = made && (*made)->apply({.redirect_tcp = true, .reject_udp = false});
    (void)!::write(ready[1], applied ? "y" : "n", 1);
    // The child must stay alive until it is killed and must never return into the test's own code.
    for (;;) ::pause();
  }
  char applied = 0;
  // Waits for the child's byte, so the kill comes only after its apply has returned.
  ASSERT_EQ(::read(ready[0], &applied, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked once the child is killed and reaped, so a failure here leaves no process behind.
  ASSERT_EQ(applied, 'y');
  EXPECT_TRUE(table_listed());
  // The rule left behind still redirects to the dead process's port, where nobody listens, so the
  // connection is refused and does not go direct.
  EXPECT_TRUE(browser_tcp("203.0.113.7").starts_with("error: connect:"));
  // The fixture's interception uses the same table name, so its apply takes the place of the table
  // left behind.
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  EXPECT_EQ(browser_tcp("203.0.113.7"), "redirected\n");
}

TEST_F(BrowserInterceptionWorld, OnlyAConfiguredExecutableIsAttributed) {
  ASSERT_TRUE(interception_->apply({.redirect_tcp = true, .reject_udp = false}));
  struct Case {
    std::string program;
    std::string identifier;
  };
  for (const auto& item :
       std::vector<Case>{{"browser", "com.apple.safari"}, {"other", ""}, {"loose", ""}}) {
    SCOPED_TRACE(item.program);
    // All three are redirected, as the group decides that; the executable decides only what the
    // flow says about its source.
    EXPECT_EQ(run(item.program, kBrowserGroup, "tcp", "203.0.113.7", kWebPort), "redirected\n");
    const auto flows = take_flows();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].metaData.sourceAppSigningIdentifier, item.identifier);
    // The audit token comes and goes with the identifier: an unattributed flow carries neither.
    EXPECT_EQ(flows[0].metaData.sourceAppAuditToken.has_value(), !item.identifier.empty());
    if (flows[0].metaData.sourceAppAuditToken) {
      EXPECT_GT(flows[0].metaData.sourceAppAuditToken->pid, 0);
    }
  }
}

}  // namespace
}  // namespace qv::netext
