#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "client_hello.hpp"
#include "loopback.hpp"
#include "qv/browser_provider/tcp_session.hpp"
#include "qv/local_service/local_service.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/world/world.hpp"
#include "virtual_clock.hpp"

namespace qv::browser_provider {
namespace {

using namespace std::chrono_literals;
using browser_proxy_core::FlowFacts;
using browser_proxy_core::TunnelScheduler;
using browser_proxy_core::testing::Bytes;
using browser_proxy_core::testing::bytes_of;
using browser_proxy_core::testing::Fd;

template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The controller's side as a session sees it, with what the session asked of it.
class TestController final : public SessionController {
 public:
  TestController(asio::any_io_executor executor, TunnelScheduler::Config config)
      : scheduler_(TunnelScheduler::create(executor, clock_, config)) {}

  asio::awaitable<bool> waitUntilHealthy(base::Clock::Duration timeout) override {
    health_waits.fetch_add(1);
    health_wait = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    co_return healthy.load();
  }
  std::shared_ptr<TunnelScheduler> scheduler() override { return scheduler_; }
  Snapshot snapshot() override {
    std::lock_guard lock(mutex_);
    ++snapshots;
    return snapshot_;
  }
  std::optional<base::Clock::Instant> lastRelaySuccess() override {
    std::lock_guard lock(mutex_);
    return last_success_;
  }
  void setLastRelaySuccess(base::Clock::Instant when) override {
    std::lock_guard lock(mutex_);
    last_success_ = when;
  }
  void relayFailed() override { ++failures; }
  SessionRegistry& sessions() override { return registry_; }
  base::Clock& clock() override { return clock_; }

  void set(Snapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
  }

  base::VirtualClock clock_;
  std::atomic<bool> healthy{true};
  std::atomic<int> health_waits{0};
  std::atomic<std::int64_t> health_wait{0};  // milliseconds
  std::atomic<int> snapshots{0};
  std::atomic<int> failures{0};

 private:
  std::shared_ptr<TunnelScheduler> scheduler_;
  SessionRegistry registry_;
  std::mutex mutex_;
  Snapshot snapshot_;
  std::optional<base::Clock::Instant> last_success_;
};

// A world of two namespaces joined by a link: the internet, with the local service's exit on
// its end of the link and the origins on its loopback in 203.0.113.0/24 (the exit's tunnels
// leave from kExitEgress), and the machine, where the browser's flows and their sessions live.
// The origins tell a relayed flow (from the exit's egress) from a direct one (from the
// machine's link address).
class TCPSessionWorld : public ::testing::Test {
 protected:
  static constexpr const char* kInternetAddress = "198.18.0.1";
  static constexpr const char* kMachineAddress = "198.18.0.2";
  static constexpr const char* kExitEgress = "203.0.113.1";
  static constexpr const char* kHttpsOrigin = "203.0.113.10";  // "probe.origin.test"
  static constexpr const char* kRawOrigin = "203.0.113.20";    // "raw.origin.test"

  void SetUp() override {
    if (const auto reason = qv::world::unavailable()) GTEST_SKIP() << *reason;
    auto made = qv::world::World::create();
    ASSERT_TRUE(made) << made.error();
    world = std::move(*made);
    auto internet_ns = world->add_namespace("internet");
    ASSERT_TRUE(internet_ns) << internet_ns.error();
    internet = *internet_ns;
    auto machine_ns = world->add_namespace("machine");
    ASSERT_TRUE(machine_ns) << machine_ns.error();
    machine = *machine_ns;
    auto linked = world->link(*internet, std::string(kInternetAddress) + "/24", *machine,
                              std::string(kMachineAddress) + "/24");
    ASSERT_TRUE(linked) << linked.error();
    for (const auto* address : {kExitEgress, kHttpsOrigin, kRawOrigin}) {
      auto added =
          internet->check({"ip", "address", "add", std::string(address) + "/32", "dev", "lo"});
      ASSERT_TRUE(added) << added.error();
    }
    auto routed = machine->check({"ip", "route", "add", "default", "via", kInternetAddress});
    ASSERT_TRUE(routed) << routed.error();
    start_internet();
    if (HasFatalFailure()) return;

    // The test's thread stays in the machine until TearDown; the pool's threads start there.
    auto entered = machine->enter();
    ASSERT_TRUE(entered) << entered.error();
    in_machine.emplace(std::move(*entered));
    pool.emplace(3);
    flows.emplace();
    make_controller({});
  }

  void start_internet() {
    qv::local_service::LocalService::Options options;
    options.bind_address = kInternetAddress;
    options.state_dir = world->directory() / "service";
    qv::local_service::BrowserExitOptions exit;
    exit.id = "flow-exit";
    exit.host_name = kInternetAddress;
    exit.address = kInternetAddress;
    exit.lease.reset();
    exit.hosts = {{"probe.origin.test", kHttpsOrigin}, {"raw.origin.test", kRawOrigin}};
    exit.egress_address = kExitEgress;
    options.browser.exits = {exit};
    qv::local_service::OriginOptions https_origin;
    https_origin.address = kHttpsOrigin;
    options.browser.origins = {https_origin};
    // The service's sockets and threads, and the raw origin, belong to the internet.
    auto entered = internet->enter();
    ASSERT_TRUE(entered) << entered.error();
    auto started = qv::local_service::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    system_trust::trust_only(service->ca_file());
    origin.emplace(kRawOrigin);
    const auto issued = nlohmann::json::parse(service->exit("flow-exit")->unleased_credential(1));
    credential.username = issued["username"];
    credential.password = issued["password"];
    credential.host = issued["host"];
    credential.port = issued["port"];
  }

  void TearDown() override {
    if (controller) controller->sessions().closeAll();
    if (pool) {
      pool->stop();
      pool->join();
    }
    in_machine.reset();
  }

  // A new controller; the old one stays alive for the sessions that still know it.
  void make_controller(TunnelScheduler::Config config) {
    if (controller) retired.push_back(controller);
    controller = std::make_shared<TestController>(pool->get_executor(), config);
    use_relay(credential);
  }

  void use_relay(const browser_core::Credential& c) {
    auto relay = std::make_shared<ExitRelay>(pool->get_executor(), c);
    auto snapshot = controller->snapshot();
    --controller->snapshots;
    snapshot.relay = std::move(relay);
    controller->set(std::move(snapshot));
  }

  // The browser's connection and the session that carries it.
  struct Flow {
    Fd browser;
    std::shared_ptr<TCPSession> session;
  };
  Flow open_flow(FlowFacts facts, bool hold = false) {
    auto browser = browser_proxy_core::testing::connect_loopback(flows->port());
    return {std::move(browser), start_session(flows->accept(), std::move(facts), hold)};
  }

  std::shared_ptr<TCPSession> start_session(Fd accepted, FlowFacts facts, bool hold = false) {
    asio::ip::tcp::socket socket(pool->get_executor());
    socket.assign(asio::ip::tcp::v4(), accepted.release());
    auto session =
        TCPSession::create(pool->get_executor(), std::make_unique<TcpStream>(std::move(socket)),
                           std::move(facts), hold, controller);
    controller->sessions().add(session);
    session->start();
    return session;
  }

  static FlowFacts facts(std::optional<std::string> host, std::optional<std::string> ip,
                         std::int64_t port) {
    return FlowFacts{true, browser_proxy_core::FlowProtocol::tcp, std::move(host), std::move(ip),
                     port};
  }

  std::unique_ptr<qv::world::World> world;
  qv::world::Namespace* internet = nullptr;
  qv::world::Namespace* machine = nullptr;
  std::unique_ptr<qv::local_service::LocalService> service;
  std::optional<qv::world::Entered> in_machine;
  std::optional<asio::thread_pool> pool;
  browser_core::Credential credential;
  std::shared_ptr<TestController> controller;
  std::vector<std::shared_ptr<TestController>> retired;
  std::optional<browser_proxy_core::testing::LoopbackListener>
      flows;  // the machine's, for the browser
  std::optional<browser_proxy_core::testing::LoopbackListener>
      origin;  // the raw origin, "raw.origin.test"
};

// Through the exit to the raw origin, the name read from the ClientHello: the origin gets the
// browser's bytes unchanged and first, bytes go both ways, and a browser that ends its side
// still receives what the origin sends until the origin ends too; then the flow ends cleanly.
TEST_F(TCPSessionWorld, RelaysTheClientHelloFirstAndBothWaysThroughHalfClose) {
  const auto hello = browser_proxy_core::testing::client_hello("RAW.origin.test");
  auto flow = open_flow(facts(std::nullopt, "198.51.100.9", origin->port()));
  const auto half = static_cast<std::ptrdiff_t>(hello.size() / 2);
  ASSERT_TRUE(browser_proxy_core::testing::send_all(flow.browser.get(),
                                                    Bytes(hello.begin(), hello.begin() + half)));
  std::this_thread::sleep_for(20ms);  // lets the sniffer see the first half alone
  ASSERT_TRUE(browser_proxy_core::testing::send_all(flow.browser.get(),
                                                    Bytes(hello.begin() + half, hello.end())));

  std::string peer;
  auto upstream = origin->accept(60s, &peer);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer, kExitEgress);
  EXPECT_EQ(browser_proxy_core::testing::receive(upstream.get(), hello.size()).bytes, hello);
  ASSERT_TRUE(browser_proxy_core::testing::send_all(upstream.get(), bytes_of("server hello")));
  EXPECT_EQ(browser_proxy_core::testing::receive(flow.browser.get(), 12).bytes,
            bytes_of("server hello"));
  ASSERT_TRUE(browser_proxy_core::testing::send_all(flow.browser.get(), bytes_of("request")));
  EXPECT_EQ(browser_proxy_core::testing::receive(upstream.get(), 7).bytes, bytes_of("request"));
  EXPECT_TRUE(controller->lastRelaySuccess().has_value());

  ::shutdown(flow.browser.get(), SHUT_WR);
  const auto rest = browser_proxy_core::testing::receive_to_end(upstream.get(), 60s);
  EXPECT_TRUE(rest.ended && !rest.reset && rest.bytes.empty());
  const Bytes body(256 * 1024, 0x42);
  ASSERT_TRUE(browser_proxy_core::testing::send_all(upstream.get(), body));
  upstream = Fd();
  const auto tail = browser_proxy_core::testing::receive_to_end(flow.browser.get(), 60s);
  EXPECT_EQ(tail.bytes, body);
  EXPECT_TRUE(tail.ended);
  EXPECT_FALSE(tail.reset);
  EXPECT_TRUE(eventually([&] { return controller->sessions().size() == 0; }));
  EXPECT_TRUE(eventually([&] { return controller->scheduler()->active() == 0; }));
  EXPECT_EQ(controller->failures.load(), 0);
}

// Real TLS from curl through a session to the service's HTTPS origin, which answers the
// address it sees: the exit's egress, or the machine's own when the sniffed name is excluded.
TEST_F(TCPSessionWorld, SniffedNamesGoThroughTheExitUnlessExcluded) {
  const auto port = service->origin_port("probe.origin.test");
  const struct {
    const char* name;
    std::optional<std::string> remote_host;
    std::vector<std::string> exclusions;
    std::vector<std::string> control_hosts;
    const char* seen;  // the address the origin sees
  } cases[] = {
      {"sniffed, relayed", std::nullopt, {}, {}, kExitEgress},
      {"named by the system, relayed unread", "probe.origin.test", {}, {}, kExitEgress},
      {"sniffed exclusion, direct", std::nullopt, {"origin.test"}, {}, kMachineAddress},
      {"sniffed control host, direct", std::nullopt, {}, {"probe.origin.test"}, kMachineAddress},
  };
  for (const auto& c : cases) {
    auto snapshot = controller->snapshot();
    snapshot.policy.exclusions = c.exclusions;
    snapshot.policy.controlHosts = c.control_hosts;
    controller->set(snapshot);
    const auto url = "https://probe.origin.test:" + std::to_string(port) + "/flow";
    auto curl = std::async(std::launch::async, [&] {
      return machine->run({"curl", "-sS", "--max-time", "60", "--cacert",
                           service->ca_file().string(), "--connect-to",
                           "probe.origin.test:" + std::to_string(port) +
                               ":127.0.0.1:" + std::to_string(flows->port()),
                           url});
    });
    auto browser = flows->accept();
    ASSERT_TRUE(browser) << c.name;
    start_session(std::move(browser), facts(c.remote_host, kHttpsOrigin, port));
    const auto output = curl.get();
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->status, 0) << c.name << ": " << output->text;
    EXPECT_EQ(output->text, "ip=" + std::string(c.seen) + "\n") << c.name;
  }
}

// A browser that ends its side before sending anything: nothing to sniff, so the tunnel goes
// to the flow's address.
TEST_F(TCPSessionWorld, ABrowserThatSendsNothingGoesToTheAddress) {
  auto flow = open_flow(facts(std::nullopt, kRawOrigin, origin->port()));
  ::shutdown(flow.browser.get(), SHUT_WR);
  std::string peer;
  auto upstream = origin->accept(60s, &peer);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer, kExitEgress);
  const auto sent = browser_proxy_core::testing::receive_to_end(upstream.get(), 60s);
  EXPECT_TRUE(sent.ended && sent.bytes.empty());
  ASSERT_TRUE(browser_proxy_core::testing::send_all(upstream.get(), bytes_of("late")));
  upstream = Fd();
  const auto got = browser_proxy_core::testing::receive_to_end(flow.browser.get(), 60s);
  EXPECT_EQ(got.bytes, bytes_of("late"));
  EXPECT_FALSE(got.reset);
}

// With the exit down, a failure tells the controller and is retried once 200 to 399 ms later;
// within 10 s of a success a failure is neither retried nor reported. Both refuse the flow.
TEST_F(TCPSessionWorld, ExitDownRetriesOnceUnlessTheRelayRecentlyWorked) {
  service->exit("flow-exit")->set_down(true);
  auto flow = open_flow(facts("raw.origin.test", std::nullopt, origin->port()));
  ASSERT_TRUE(eventually([&] { return controller->failures.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return controller->clock_.next_deadline().has_value(); }));
  const auto delay = *controller->clock_.next_deadline() - controller->clock_.now();
  EXPECT_GE(delay, 200ms);
  EXPECT_LE(delay, 399ms);
  EXPECT_EQ(controller->snapshots.load(), 1);
  controller->clock_.advance(delay);
  const auto refused = browser_proxy_core::testing::receive_to_end(flow.browser.get(), 60s);
  EXPECT_TRUE(refused.reset);
  EXPECT_EQ(controller->failures.load(), 2);
  EXPECT_EQ(controller->snapshots.load(), 2);  // the relay was read afresh for the retry

  controller->setLastRelaySuccess(controller->clock_.now() - 9s);
  controller->snapshots = 0;
  auto recent = open_flow(facts("raw.origin.test", std::nullopt, origin->port()));
  const auto at_once = browser_proxy_core::testing::receive_to_end(recent.browser.get(), 60s);
  EXPECT_TRUE(at_once.reset);
  EXPECT_EQ(controller->failures.load(), 2);
  EXPECT_EQ(controller->snapshots.load(), 1);
  EXPECT_FALSE(controller->clock_.next_deadline().has_value());
  EXPECT_TRUE(eventually([&] { return controller->scheduler()->active() == 0; }));
}

// Held flows, closing twice, and a session closed while it waits for its slot.
TEST_F(TCPSessionWorld, HoldCloseAndQueue) {
  // Not healthy within the wait: refused, and no slot is ever taken.
  controller->healthy = false;
  auto held = open_flow(facts("raw.origin.test", std::nullopt, origin->port()), true);
  EXPECT_TRUE(browser_proxy_core::testing::receive_to_end(held.browser.get(), 60s).reset);
  EXPECT_EQ(controller->health_wait.load(), 10000);
  EXPECT_EQ(controller->scheduler()->active(), 0);

  // Healthy: relayed like any flow.
  controller->healthy = true;
  auto relayed = open_flow(facts("raw.origin.test", std::nullopt, origin->port()), true);
  auto upstream = origin->accept();
  ASSERT_TRUE(upstream);
  ASSERT_TRUE(browser_proxy_core::testing::send_all(relayed.browser.get(), bytes_of("held")));
  EXPECT_EQ(browser_proxy_core::testing::receive(upstream.get(), 4).bytes, bytes_of("held"));
  EXPECT_EQ(controller->health_waits.load(), 2);

  // Closing twice gives back one slot: another holder keeps its own.
  auto other = asio::co_spawn(*pool, controller->scheduler()->acquire(999'999), asio::use_future);
  ASSERT_TRUE(other.get());
  ASSERT_EQ(controller->scheduler()->active(), 2);
  relayed.session->close(false);
  relayed.session->close(false);
  const auto upstream_end = browser_proxy_core::testing::receive_to_end(upstream.get(), 60s);
  EXPECT_TRUE(upstream_end.ended);
  EXPECT_TRUE(eventually([&] { return controller->scheduler()->active() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(controller->scheduler()->active(), 1);
  EXPECT_FALSE(browser_proxy_core::testing::receive_to_end(relayed.browser.get(), 60s).reset);

  // Ceiling reached: a session closed while queued hands the slot it then gets straight back.
  make_controller({.ceiling = 1});
  auto holder = asio::co_spawn(*pool, controller->scheduler()->acquire(999'998), asio::use_future);
  ASSERT_TRUE(holder.get());
  auto queued = open_flow(facts("raw.origin.test", std::nullopt, origin->port()));
  ASSERT_TRUE(eventually([&] { return controller->scheduler()->queued() == 1; }));
  queued.session->close(false);
  const auto ended = browser_proxy_core::testing::receive_to_end(queued.browser.get(), 60s);
  EXPECT_TRUE(ended.ended && !ended.reset);
  asio::co_spawn(*pool, controller->scheduler()->release(999'998), asio::use_future).get();
  EXPECT_TRUE(eventually([&] {
    return controller->scheduler()->active() == 0 && controller->scheduler()->queued() == 0;
  }));
  EXPECT_FALSE(origin->accept(100ms));  // it never connected
}

}  // namespace
}  // namespace qv::browser_provider
