// The TPROXY interception in a machine namespace, with a provider that takes every flow: what a
// flow says of its destination and its app, for IPv4 and IPv6, and flows held past the
// interception's end.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "qv/netext/interception.hpp"
#include "world_fixture.hpp"

namespace qv::netext {
namespace {

// Free choice of port: the flows go to whatever destination the app names, and nothing has to
// listen there.
constexpr std::uint16_t kFlowPort = 7000;
constexpr auto kFlowWait = std::chrono::seconds(5);

// An IPv4 or IPv6 socket address.
struct Destination {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Tries the text as IPv4 first and then as IPv6; inet_pton returns 1 only for text it could parse.
// If neither fits, size stays 0 and the family unspecified, so a mistyped address fails at the
// socket calls.
Destination destination(const std::string& address, std::uint16_t port) {
  Destination out;
  // Both pointers look at the same storage, which is large and aligned enough for either family;
  // only the branch that matched fills in family and port.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.size = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.size = sizeof(sockaddr_in6);
  }
  return out;
}

// The handler given to the interception fills flows_ and the test takes from it through next_flow.
// mutex_ guards flows_ and taken_, and arrived_ wakes the waiting test.
class TproxyInterceptionWorld : public testing::MachineWorld {
 protected:
  void SetUp() override {
    MachineWorld::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the namespace is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The link carries IPv6 too; the machine's default IPv6 route leads to the internet.
    ip({"-6", "address", "add", "fd00:18::1/64", "dev", machine_link(), "nodad"});
    ip({"-6", "route", "add", "default", "via", "fd00:18::2", "dev", machine_link()});
    auto made =
        make_tproxy_interception(InterceptionOptions{}, [this](std::shared_ptr<AppProxyFlow> flow) {
          // Returning true takes the flow. The lock is needed because the test may be waiting in
          // next_flow at the same moment.
          std::lock_guard guard(mutex_);
          flows_.push_back(std::move(flow));
          arrived_.notify_all();
          return true;
        });
    ASSERT_TRUE(made) << made.error();
    interception_ = std::move(*made);
    ProxyNetworkSettings settings;
    // No network, prefix length 0 and any protocol: the rule matches every destination, so each
    // connection a test makes becomes a flow.
    settings.includedNetworkRules = {NetworkRule{std::nullopt, 0, NetworkRule::Protocol::Any}};
    auto applied = interception_->apply(settings);
    ASSERT_TRUE(applied) << applied.error();
  }

  void TearDown() override {
    // The interception goes first, because its handler uses the mutex and the list of this
    // fixture; the flows it handed out are dropped afterwards.
    interception_.reset();
    std::lock_guard guard(mutex_);
    flows_.clear();
  }

  // The machine's first link besides loopback, or an empty string if there is none. Asking for it
  // keeps SetUp independent of the name.
  std::string machine_link() const {
    for (const auto& link : ip_json({"link", "show"})) {
      const auto name = link.value("ifname", "");
      if (name != "lo") return name;
    }
    return "";
  }

  // The next flow the provider was handed; none within a few seconds.
  std::shared_ptr<AppProxyFlow> next_flow() {
    std::unique_lock guard(mutex_);
    if (!arrived_.wait_for(guard, kFlowWait, [&] { return flows_.size() > taken_; }))
      return nullptr;
    // taken_ only moves a cursor: flows_ keeps its own reference to the flow, so a test that wants
    // a flow destroyed has to clear the list too.
    return flows_[taken_++];
  }

  // A socket of the machine's app connected, or sent a datagram, to `address`.
  world::UniqueFd app_socket(int type, const std::string& address) {
    const auto to = destination(address, kFlowPort);
    world::UniqueFd fd(::socket(to.storage.ss_family, type | SOCK_CLOEXEC, 0));
    // Bounds both directions to five seconds. A later recv that runs into the bound fails with
    // EAGAIN, which is how the last test recognises a connection still open.
    const timeval bound{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const auto* peer = reinterpret_cast<const sockaddr*>(&to.storage);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::connect(fd.get(), peer, to.size), 0) << address << ": " << std::strerror(errno);
    } else {
      EXPECT_EQ(::sendto(fd.get(), "hello", 5, 0, peer, to.size), 5) << std::strerror(errno);
    }
    return fd;
  }

  std::unique_ptr<Interception> interception_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<AppProxyFlow>> flows_;
  std::size_t taken_ = 0;
};

TEST_F(TproxyInterceptionWorld, FlowsOfBothFamiliesNameTheirDestinationAndTheirApp) {
  // The app: bash with a TCP connection and a UDP datagram to the address.
  const auto bash = std::filesystem::canonical("/bin/bash").string();
  for (const std::string address : {"203.0.113.7", "2001:db8::7"}) {
    SCOPED_TRACE(address);
    const HostEndpoint to{address, std::to_string(kFlowPort)};
    // Bash opens the connections itself through its /dev/tcp and /dev/udp redirections, as
    // descriptors 3 and 4. The final read waits on the TCP one for up to 60 seconds, which keeps
    // the process and its sockets alive while the flows are examined.
    auto app = machine_->spawn(
        {"bash", "-c",
         fmt::format(
             "exec 3<>/dev/tcp/{0}/{1} 4<>/dev/udp/{0}/{1}; echo hello >&4; read -r -t 60 -u 3",
             address, kFlowPort)});
    ASSERT_TRUE(app) << app.error();
    std::shared_ptr<TcpFlow> tcp;
    std::shared_ptr<UdpFlow> udp;
    // One TCP and one UDP flow are expected, in either order; the casts sort them, and two of the
    // same kind leave the other pointer null.
    for (int arrived = 0; arrived < 2; ++arrived) {
      auto flow = next_flow();
      ASSERT_TRUE(flow) << (*app)->log();
      if (auto is_tcp = std::dynamic_pointer_cast<TcpFlow>(flow)) tcp = is_tcp;
      if (auto is_udp = std::dynamic_pointer_cast<UdpFlow>(flow)) udp = is_udp;
    }
    ASSERT_TRUE(tcp && udp);
    EXPECT_EQ(tcp->remoteEndpoint(), to);
    for (const AppProxyFlow* flow :
         {static_cast<AppProxyFlow*>(tcp.get()), static_cast<AppProxyFlow*>(udp.get())}) {
      // The app is identified by the path of its executable with symbolic links resolved, hence
      // the canonical path: /bin is a link on many systems.
      EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, bash);
      ASSERT_TRUE(flow->metaData().sourceAppAuditToken.has_value());
      EXPECT_EQ(flow->metaData().sourceAppAuditToken->pid, (*app)->pid());
    }
    std::promise<std::optional<HostEndpoint>> read;
    udp->readDatagrams([&read](auto datagrams, auto endpoints, auto) {
      // Any result other than exactly one endpoint becomes nullopt, which fails the comparison
      // below instead of reading a missing element.
      read.set_value(datagrams && endpoints && endpoints->size() == 1 ? endpoints->front()
                                                                      : std::nullopt);
    });
    auto endpoint = read.get_future();
    ASSERT_EQ(endpoint.wait_for(kFlowWait), std::future_status::ready);
    EXPECT_EQ(endpoint.get(), to);
    (*app)->stop();
  }
}

// The provider's relays may hold flows, and end them from their own thread, after the
// interception has ended: the calls do nothing, and the app sees its connection end.
TEST_F(TproxyInterceptionWorld, FlowsHeldPastTheInterceptionsEndLetGoOfTheirSockets) {
  const auto connected = app_socket(SOCK_STREAM, "203.0.113.7");
  // Opening the UDP socket only after this flow was taken fixes the order, so each cast can expect
  // its own kind.
  auto tcp = std::dynamic_pointer_cast<TcpFlow>(next_flow());
  ASSERT_TRUE(tcp);
  const auto sent = app_socket(SOCK_DGRAM, "203.0.113.7");
  auto udp = std::dynamic_pointer_cast<UdpFlow>(next_flow());
  ASSERT_TRUE(udp);
  // The control for the same call after the reset: it works while the interception runs, so its
  // later failure is due to the end.
  ASSERT_TRUE(tcp->duplicateSocket().has_value());

  interception_.reset();
  EXPECT_FALSE(tcp->duplicateSocket().has_value());
  bool completed = false;
  // Each completion sets the same flag, which must still be false at the end: calls on an ended
  // flow neither act nor report back.
  tcp->read([&](auto, auto) { completed = true; });
  tcp->write({1, 2, 3}, [&](auto) { completed = true; });
  tcp->closeRead(std::nullopt);
  tcp->closeWrite(NetworkError{ECONNRESET, "ended"});
  udp->writeDatagrams({{1}}, {HostEndpoint{"203.0.113.7", "7000"}},
                      [&](auto) { completed = true; });
  udp->closeRead(std::nullopt);
  udp->closeWrite(std::nullopt);
  tcp.reset();
  udp.reset();
  {
    std::lock_guard guard(mutex_);
    // The local pointers are reset above; the list holds the remaining references the test knows
    // of, and a flow that is still referenced could keep its socket.
    flows_.clear();
  }
  EXPECT_FALSE(completed);
  char byte = 0;
  // An orderly close gives 0 and a reset gives an error such as ECONNRESET; both mean the
  // connection ended. EAGAIN means five seconds passed without either.
  const ssize_t got = ::recv(connected.get(), &byte, 1, 0);
  // Copied at once, as later calls may overwrite errno.
  const int error = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && error != EAGAIN)) << "the app's connection is still open";
}

}  // namespace
}  // namespace qv::netext
