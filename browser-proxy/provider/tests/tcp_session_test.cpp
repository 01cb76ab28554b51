#include "qv/browser_provider/tcp_session.hpp"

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
#include "qv/base/virtual_clock.hpp"
#include "qv/testing/local_service.hpp"
#include "qv/world/command.hpp"

namespace qv::browser_provider {
namespace {

using namespace std::chrono_literals;
using browser_proxy_core::FlowFacts;
using browser_proxy_core::TunnelScheduler;
using qv::testing::Bytes;
using qv::testing::bytes_of;
using qv::testing::Fd;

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

// The local service's exit (egress 127.0.0.2) with its HTTPS origin and the test's raw origin,
// a listener for the browser's flows, and a controller whose relay hop is that exit.
class TCPSessionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::LocalService::Options options;
    qv::testing::BrowserExitOptions exit;
    exit.id = "flow-exit";
    exit.host_name = "127.0.0.1";
    exit.lease.reset();
    exit.hosts = {{"probe.origin.test", "127.0.0.1"}, {"raw.origin.test", "127.0.0.1"}};
    exit.egress_address = "127.0.0.2";
    options.browser.exits = {exit};
    options.browser.origins = {qv::testing::OriginOptions{}};
    auto started = qv::testing::LocalService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    const auto issued = nlohmann::json::parse(service->exit("flow-exit")->unleased_credential(1));
    credential.username = issued["username"];
    credential.password = issued["password"];
    credential.host = issued["host"];
    credential.port = issued["port"];
    make_controller({});
  }

  void TearDown() override {
    if (controller) controller->sessions().closeAll();
    pool.stop();
    pool.join();
  }

  // A new controller; the old one stays alive for the sessions that still know it.
  void make_controller(TunnelScheduler::Config config) {
    if (controller) retired.push_back(controller);
    controller = std::make_shared<TestController>(pool.get_executor(), config);
    use_relay(credential);
  }

  void use_relay(const browser_core::Credential& c) {
    auto relay = std::make_shared<ExitRelay>(pool.get_executor(), c, service->ca_file());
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
    auto browser = qv::testing::connect_loopback(flows.port());
    auto accepted = flows.accept();
    asio::ip::tcp::socket socket(pool.get_executor());
    socket.assign(asio::ip::tcp::v4(), accepted.release());
    auto session =
        TCPSession::create(pool.get_executor(), std::make_unique<TcpStream>(std::move(socket)),
                           std::move(facts), hold, controller);
    controller->sessions().add(session);
    session->start();
    return {std::move(browser), session};
  }

  static FlowFacts facts(std::optional<std::string> host, std::optional<std::string> ip,
                         std::int64_t port) {
    return FlowFacts{true, browser_proxy_core::FlowProtocol::tcp, std::move(host), std::move(ip),
                     port};
  }

  asio::thread_pool pool{3};
  std::unique_ptr<qv::testing::LocalService> service;
  browser_core::Credential credential;
  std::shared_ptr<TestController> controller;
  std::vector<std::shared_ptr<TestController>> retired;
  qv::testing::LoopbackListener flows;
  qv::testing::LoopbackListener origin;  // the raw origin, "raw.origin.test"
};

// Through the exit to the raw origin, the name read from the ClientHello: the origin gets the
// browser's bytes unchanged and first, bytes go both ways, and a browser that ends its side
// still receives what the origin sends until the origin ends too; then the flow ends cleanly.
TEST_F(TCPSessionWorld, RelaysTheClientHelloFirstAndBothWaysThroughHalfClose) {
  const auto hello = qv::testing::client_hello("RAW.origin.test");
  auto flow = open_flow(facts(std::nullopt, "198.51.100.9", origin.port()));
  const auto half = static_cast<std::ptrdiff_t>(hello.size() / 2);
  ASSERT_TRUE(
      qv::testing::send_all(flow.browser.get(), Bytes(hello.begin(), hello.begin() + half)));
  std::this_thread::sleep_for(20ms);  // lets the sniffer see the first half alone
  ASSERT_TRUE(qv::testing::send_all(flow.browser.get(), Bytes(hello.begin() + half, hello.end())));

  std::string peer;
  auto upstream = origin.accept(60s, &peer);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer, "127.0.0.2");  // the exit's egress address
  EXPECT_EQ(qv::testing::receive(upstream.get(), hello.size()).bytes, hello);
  ASSERT_TRUE(qv::testing::send_all(upstream.get(), bytes_of("server hello")));
  EXPECT_EQ(qv::testing::receive(flow.browser.get(), 12).bytes, bytes_of("server hello"));
  ASSERT_TRUE(qv::testing::send_all(flow.browser.get(), bytes_of("request")));
  EXPECT_EQ(qv::testing::receive(upstream.get(), 7).bytes, bytes_of("request"));
  EXPECT_TRUE(controller->lastRelaySuccess().has_value());

  ::shutdown(flow.browser.get(), SHUT_WR);
  const auto rest = qv::testing::receive_to_end(upstream.get(), 60s);
  EXPECT_TRUE(rest.ended && !rest.reset && rest.bytes.empty());
  const Bytes body(256 * 1024, 0x42);
  ASSERT_TRUE(qv::testing::send_all(upstream.get(), body));
  upstream = Fd();
  const auto tail = qv::testing::receive_to_end(flow.browser.get(), 60s);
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
    std::string seen;
  } cases[] = {
      {"sniffed, relayed", std::nullopt, {}, {}, "ip=127.0.0.2"},
      {"named by the system, relayed unread", "probe.origin.test", {}, {}, "ip=127.0.0.2"},
      {"sniffed exclusion, direct", std::nullopt, {"origin.test"}, {}, "ip=127.0.0.1"},
      {"sniffed control host, direct", std::nullopt, {}, {"probe.origin.test"}, "ip=127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto snapshot = controller->snapshot();
    snapshot.policy.exclusions = c.exclusions;
    snapshot.policy.controlHosts = c.control_hosts;
    controller->set(snapshot);
    const auto url = "https://probe.origin.test:" + std::to_string(port) + "/flow";
    auto curl = std::async(std::launch::async, [&] {
      return qv::world::run({"curl", "-sS", "--max-time", "60", "--cacert",
                             service->ca_file().string(), "--connect-to",
                             "probe.origin.test:" + std::to_string(port) +
                                 ":127.0.0.1:" + std::to_string(flows.port()),
                             url});
    });
    auto browser = flows.accept();
    ASSERT_TRUE(browser) << c.name;
    asio::ip::tcp::socket socket(pool.get_executor());
    socket.assign(asio::ip::tcp::v4(), browser.release());
    auto session =
        TCPSession::create(pool.get_executor(), std::make_unique<TcpStream>(std::move(socket)),
                           facts(c.remote_host, "127.0.0.1", port), false, controller);
    controller->sessions().add(session);
    session->start();
    const auto output = curl.get();
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->status, 0) << c.name << ": " << output->text;
    EXPECT_NE(output->text.find(c.seen), std::string::npos) << c.name << ": " << output->text;
  }
}

// A browser that ends its side before sending anything: nothing to sniff, so the tunnel goes
// to the flow's address.
TEST_F(TCPSessionWorld, ABrowserThatSendsNothingGoesToTheAddress) {
  auto flow = open_flow(facts(std::nullopt, "127.0.0.1", origin.port()));
  ::shutdown(flow.browser.get(), SHUT_WR);
  std::string peer;
  auto upstream = origin.accept(60s, &peer);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer, "127.0.0.2");
  const auto sent = qv::testing::receive_to_end(upstream.get(), 60s);
  EXPECT_TRUE(sent.ended && sent.bytes.empty());
  ASSERT_TRUE(qv::testing::send_all(upstream.get(), bytes_of("late")));
  upstream = Fd();
  const auto got = qv::testing::receive_to_end(flow.browser.get(), 60s);
  EXPECT_EQ(got.bytes, bytes_of("late"));
  EXPECT_FALSE(got.reset);
}

// With the exit down, a failure tells the controller and is retried once 200 to 399 ms later;
// within 10 s of a success a failure is neither retried nor reported. Both refuse the flow.
TEST_F(TCPSessionWorld, ExitDownRetriesOnceUnlessTheRelayRecentlyWorked) {
  service->exit("flow-exit")->set_down(true);
  auto flow = open_flow(facts("raw.origin.test", std::nullopt, origin.port()));
  ASSERT_TRUE(eventually([&] { return controller->failures.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return controller->clock_.next_deadline().has_value(); }));
  const auto delay = *controller->clock_.next_deadline() - controller->clock_.now();
  EXPECT_GE(delay, 200ms);
  EXPECT_LE(delay, 399ms);
  EXPECT_EQ(controller->snapshots.load(), 1);
  controller->clock_.advance(delay);
  const auto refused = qv::testing::receive_to_end(flow.browser.get(), 60s);
  EXPECT_TRUE(refused.reset);
  EXPECT_EQ(controller->failures.load(), 2);
  EXPECT_EQ(controller->snapshots.load(), 2);  // the relay was read afresh for the retry

  controller->setLastRelaySuccess(controller->clock_.now() - 9s);
  controller->snapshots = 0;
  auto recent = open_flow(facts("raw.origin.test", std::nullopt, origin.port()));
  const auto at_once = qv::testing::receive_to_end(recent.browser.get(), 60s);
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
  auto held = open_flow(facts("raw.origin.test", std::nullopt, origin.port()), true);
  EXPECT_TRUE(qv::testing::receive_to_end(held.browser.get(), 60s).reset);
  EXPECT_EQ(controller->health_wait.load(), 10000);
  EXPECT_EQ(controller->scheduler()->active(), 0);

  // Healthy: relayed like any flow.
  controller->healthy = true;
  auto relayed = open_flow(facts("raw.origin.test", std::nullopt, origin.port()), true);
  auto upstream = origin.accept();
  ASSERT_TRUE(upstream);
  ASSERT_TRUE(qv::testing::send_all(relayed.browser.get(), bytes_of("held")));
  EXPECT_EQ(qv::testing::receive(upstream.get(), 4).bytes, bytes_of("held"));
  EXPECT_EQ(controller->health_waits.load(), 2);

  // Closing twice gives back one slot: another holder keeps its own.
  auto other = asio::co_spawn(pool, controller->scheduler()->acquire(999'999), asio::use_future);
  ASSERT_TRUE(other.get());
  ASSERT_EQ(controller->scheduler()->active(), 2);
  relayed.session->close(false);
  relayed.session->close(false);
  const auto upstream_end = qv::testing::receive_to_end(upstream.get(), 60s);
  EXPECT_TRUE(upstream_end.ended);
  EXPECT_TRUE(eventually([&] { return controller->scheduler()->active() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(controller->scheduler()->active(), 1);
  EXPECT_FALSE(qv::testing::receive_to_end(relayed.browser.get(), 60s).reset);

  // Ceiling reached: a session closed while queued hands the slot it then gets straight back.
  make_controller({.ceiling = 1});
  auto holder = asio::co_spawn(pool, controller->scheduler()->acquire(999'998), asio::use_future);
  ASSERT_TRUE(holder.get());
  auto queued = open_flow(facts("raw.origin.test", std::nullopt, origin.port()));
  ASSERT_TRUE(eventually([&] { return controller->scheduler()->queued() == 1; }));
  queued.session->close(false);
  const auto ended = qv::testing::receive_to_end(queued.browser.get(), 60s);
  EXPECT_TRUE(ended.ended && !ended.reset);
  asio::co_spawn(pool, controller->scheduler()->release(999'998), asio::use_future).get();
  EXPECT_TRUE(eventually([&] {
    return controller->scheduler()->active() == 0 && controller->scheduler()->queued() == 0;
  }));
  EXPECT_FALSE(origin.accept(100ms));  // it never connected
}

}  // namespace
}  // namespace qv::browser_provider
