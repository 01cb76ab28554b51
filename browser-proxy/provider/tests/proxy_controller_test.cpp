/*
 * Drives the proxy controller through a fake world of store, identity, service clients, probe and
 * clock. Most tests follow one pattern: prepare the world's answers, start the controller, feed a
 * trigger or advance virtual time, then compare the published state, the stored runtime and the
 * counted calls. The controller and its timers run inside advance() on the test's own thread, so
 * time limits are checked exactly and without waiting. The last two tests differ: one runs the
 * context on a second thread, the other waits in real time for notification files.
 */
#include "qv/browser_provider/proxy_controller.hpp"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>

#include "engine_fakes.hpp"

namespace qv::browser_provider {
namespace {

using browser_core::ConnectionStatus;
using browser_core::ProviderSnapshot;
using browser_core::ProviderSyncRequest;
using browser_core::SharedSettings;
using testing::credential;
using testing::exit_server;
using namespace std::chrono_literals;

// A browser flow that only records its close.
class RecordedFlow final : public ByteStream {
 public:
  // The counter is shared because the session owns the flow and may destroy it before the test
  // looks at the count.
  explicit RecordedFlow(std::shared_ptr<int> closes) : closes_(std::move(closes)) {}
  asio::awaitable<StreamResult<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t>) override {
    co_return StreamResult<void>{};
  }
  void shutdown_write() override {}
  void close(bool) override { ++*closes_; }

 private:
  std::shared_ptr<int> closes_;
};

// A flow of the browser that records how it was closed; with a socket when given one.
class FakeTcpFlow final : public netext::TcpFlow {
 public:
  FakeTcpFlow(std::string host, std::string port, std::optional<base::UniqueFd> socket = {})
      : remote_{std::move(host), std::move(port)}, socket_(std::move(socket)) {}
  netext::FlowMetaData metaData() const override { return {}; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  std::optional<netext::HostEndpoint> remoteEndpoint() const override { return remote_; }
  // Completes inside the call, before open() returns, and without an error.
  void open(netext::FlowCompletion completion) override { completion(std::nullopt); }
  // Stores the error, not the mere fact of closing: a close without an error leaves this empty.
  // The tests rely on that to tell a refused flow from one left alone.
  void closeRead(std::optional<netext::NetworkError> error) override { readClosed = error; }
  void closeWrite(std::optional<netext::NetworkError> error) override { writeClosed = error; }
  // Drops the completion, so a read through the flow object never finishes. A carried flow has to
  // use the duplicated socket.
  void read(ReadCompletion) override {}
  void write(std::vector<std::uint8_t>, netext::FlowCompletion) override {}
  // Hands out a duplicate, so the flow keeps its own descriptor and both sides can close
  // independently. Without a socket there is nothing to carry, and the controller is expected to
  // decline.
  std::optional<base::UniqueFd> duplicateSocket() override {
    if (!socket_) return std::nullopt;
    auto copy = base::UniqueFd::duplicate(socket_->get());
    if (!copy) return std::nullopt;
    return std::move(*copy);
  }

  std::optional<netext::NetworkError> readClosed;
  std::optional<netext::NetworkError> writeClosed;

 private:
  netext::HostEndpoint remote_;
  std::optional<base::UniqueFd> socket_;
};

class FakeUdpFlow final : public netext::UdpFlow {
 public:
  netext::FlowMetaData metaData() const override { return {}; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  void open(netext::FlowCompletion completion) override { completion(std::nullopt); }
  void closeRead(std::optional<netext::NetworkError> error) override { readClosed = error; }
  void closeWrite(std::optional<netext::NetworkError>) override {}
  void readDatagrams(ReadCompletion) override {}
  void writeDatagrams(std::vector<std::vector<std::uint8_t>>, std::vector<netext::HostEndpoint>,
                      netext::FlowCompletion) override {}
  // Only the read side is recorded, which is enough to see a refusal.
  std::optional<netext::NetworkError> readClosed;
};

// A controller over the engine's world, run on an io_context of the test's thread, whose time
// moves only when the test advances the virtual clock.
struct ProxyControllerRun : ::testing::Test {
  // Declared before the context and the controller, so it is destroyed after them: the controller
  // is built on the world's store, clock and clients.
  testing::EngineWorld world;
  asio::io_context context;
  std::shared_ptr<ProxyController> controller;

  // The starting point of each test: signed in, one exit, a credential valid for an hour and
  // protection wanted. The controller exists but is not started, so a test can still change the
  // world first.
  void SetUp() override {
    world.signIn();
    world.services->catalogues = {std::vector<browser_core::Server>{exit_server("de-1")}};
    world.exits->credentials = {credential("de-1", 6, "pw-1", world.now() + 3'600'000)};
    world.edit([](SharedSettings& s) { s.desired = true; });
    make(std::nullopt);
  }

  // Creates the controller, or replaces an earlier one. The single virtual clock fills both clock
  // places of the setup, so one advance() moves both together.
  void make(std::optional<std::filesystem::path> notify) {
    ControllerSetup setup{context.get_executor(),
                          world.store,
                          world.identity,
                          "3.1.0",
                          world.clients(),
                          &world.clock,
                          &world.clock,
                          world.random,
                          std::move(notify),
                          world.folder.path() / "machine-id"};
    controller = ProxyController::create(std::move(setup));
  }

  // Stops the controller and runs the handlers still queued while the world they refer to is
  // alive.
  void TearDown() override {
    controller->requestStop();
    context.poll();
  }

  void advance(base::Clock::Duration by) { world.clock.advance(by, context); }
  // Runs what is ready now without moving time, so no later timer comes due.
  void settle() { advance(0s); }

  // The fake probe notes a password per check, so the length of that list is the number of checks
  // made.
  int probes() const { return static_cast<int>(world.probe->passwords.size()); }

  // Starts `op` on the context; its answer lands in the returned slot.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> op) {
    // The slot is shared with the completion handler, so it stays valid whichever side finishes
    // first. An empty slot means that the operation has not answered yet.
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(context, std::move(op),
                   [slot](std::exception_ptr, T value) { *slot = std::move(value); });
    return slot;
  }
};

TEST_F(ProxyControllerRun, StartConnectsAndPublishesTheExit) {
  // Before the first pass there is no runtime to show, so the diagnostics are a JSON null.
  EXPECT_EQ(controller->diagnostics(), "null");
  // The wait begins before start(), so its first look finds no healthy policy and it has to look
  // again.
  const auto healthy = spawn(controller->waitUntilHealthy(10s));
  controller->start();
  settle();

  const auto state = controller->state();
  EXPECT_TRUE(state.policy.active && state.policy.healthy);
  ASSERT_TRUE(state.credential && state.relay);
  EXPECT_EQ(state.relay->password().view(), "pw-1");
  EXPECT_EQ(state.generation, 1u);
  EXPECT_FALSE(*healthy) << "the wait looks again a quarter second later";
  advance(250ms);
  EXPECT_EQ(*healthy, true);
  EXPECT_EQ(controller->diagnostics(), browser_core::encode(*world.store.runtime()));
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);
}

// Two things are told apart here. The relay pointer changes when the hop is rebuilt, while the
// generation changes when traffic would leave by another exit or by none. Sessions follow the
// generation, so a new password alone does not cut them.
TEST_F(ProxyControllerRun, TheRelayHopIsRebuiltForANewPasswordOrAfterRelayFailures) {
  controller->start();
  settle();
  const auto first = controller->state();

  world.exits->credentials = {credential("de-1", 6, "pw-2", world.now() + 3'600'000)};
  controller->feed(Trigger::renew);
  settle();
  const auto renewed = controller->state();
  EXPECT_NE(renewed.relay, first.relay) << "a new password needs a new hop";
  EXPECT_EQ(renewed.generation, first.generation) << "same node and mode: the same exit";

  controller->feed(Trigger::renew);
  settle();
  EXPECT_EQ(controller->state().relay, renewed.relay) << "an unchanged password keeps the hop";

  // The password is the same as before, so the reported failure is what causes the rebuild.
  controller->relayFailed();
  settle();
  EXPECT_NE(controller->state().relay, renewed.relay) << "verify rebuilds the hop";
  EXPECT_EQ(controller->state().generation, first.generation);

  // The flow is owned by the session from here on. The shared counter shows later that it was
  // closed once.
  const auto closes = std::make_shared<int>(0);
  controller->sessions().add(TCPSession::create(
      context.get_executor(), std::make_unique<RecordedFlow>(closes), {}, false, controller));
  controller->feed(Trigger::renew);
  settle();
  EXPECT_EQ(controller->sessions().size(), 1u) << "the same exit keeps its sessions";

  world.edit([](SharedSettings& s) { s.desired = false; });
  controller->feed(Trigger::settings);
  settle();
  const auto off = controller->state();
  EXPECT_FALSE(off.relay || off.credential);
  // Switching off counts as a change of exit too, and that closes the sessions.
  EXPECT_EQ(off.generation, first.generation + 1);
  EXPECT_EQ(controller->sessions().size(), 0u) << "an exit change closes every session";
  EXPECT_EQ(*closes, 1);
}

// With the first report at 0 s, the one at 5 s falls within the ten seconds and is dropped, and
// the one at 11 s is accepted. Hence one extra check after the second report and two after the
// third.
TEST_F(ProxyControllerRun, RelayFailuresFeedVerifyAtMostOncePerTenSeconds) {
  controller->start();
  settle();
  const int connected = probes();
  controller->relayFailed();
  settle();
  advance(5s);
  controller->relayFailed();
  settle();
  EXPECT_EQ(probes(), connected + 1);
  advance(6s);
  controller->relayFailed();
  settle();
  EXPECT_EQ(probes(), connected + 2);
}

TEST_F(ProxyControllerRun, TheRenewalTimerFiresNoSoonerThanFiveSeconds) {
  // The credential ran out a second ago, so its renewal is overdue at once and the five second
  // minimum alone decides when the timer fires.
  world.exits->credentials = {credential("de-1", 6, "pw-1", world.now() - 1'000)};
  controller->start();
  settle();
  advance(4900ms);
  EXPECT_EQ(world.exits->count("renew de-1 6"), 0);
  // The renewed credential lasts an hour, so this renewal is not followed by another one five
  // seconds later.
  world.exits->credentials = {credential("de-1", 6, "pw-1", world.now() + 3'600'000)};
  advance(100ms);
  EXPECT_EQ(world.exits->count("renew de-1 6"), 1);

  // Protection off: no renewal date, so no timer.
  world.edit([](SharedSettings& s) { s.desired = false; });
  controller->feed(Trigger::settings);
  settle();
  // Two hours is well past the new credential's end, so a timer left running would have renewed by
  // now.
  advance(2h);
  EXPECT_EQ(world.exits->count("renew de-1 6"), 1);
}

TEST_F(ProxyControllerRun, AFailureIsRetriedThirtySecondsLater) {
  // The checks use these answers in order: the first blocks the connection, the second lets the
  // retry succeed.
  world.probe->answers = {unexpected(browser_core::BrowserFailure(
                              browser_core::QVError("Exit IP verification failed."))),
                          ProbeAnswer{"203.0.113.9", 40}};
  controller->start();
  settle();
  EXPECT_EQ(world.runtime().status, ConnectionStatus::blocked);
  advance(29s);
  EXPECT_EQ(world.exits->count("renew de-1 6"), 0);
  advance(1s);
  // The retry fetches a fresh credential before it checks again, although the old one had not run
  // out.
  EXPECT_EQ(world.exits->count("renew de-1 6"), 1);
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);
}

// The heartbeat is written every 30 seconds, in milliseconds of the virtual clock: nothing at 29
// s, exactly 30,000 more at 30 s. By 60 s one further check of the exit has been made.
TEST_F(ProxyControllerRun, TimersBeatHealthAndHeartbeat) {
  controller->start();
  settle();
  const double started = world.runtime().heartbeat;
  const int connected = probes();
  advance(29s);
  EXPECT_EQ(world.runtime().heartbeat, started);
  advance(1s);
  EXPECT_DOUBLE_EQ(world.runtime().heartbeat, started + 30'000);
  advance(30s);
  EXPECT_EQ(probes(), connected + 1) << "the health trigger checks the exit";
}

TEST_F(ProxyControllerRun, ACodeWithAnIntervalOfZeroIsPolledASecondApart) {
  controller->start();
  settle();
  // The fourth value is the polling interval. Taken literally, zero would poll without pause, so a
  // second is the least: no poll after 900 ms, one at 1 s and two at 2 s.
  world.services->starts = {
      browser_core::PairingStart{"dev", "WXYZ-1234", 600, 0, "https://quorvel.com/activate"}};
  // Raising this counter in the settings is what asks for a new pairing code.
  world.edit([](SharedSettings& s) { ++s.pairSeq; });
  controller->feed(Trigger::settings);
  settle();
  ASSERT_TRUE(world.runtime().pairing);
  advance(900ms);
  EXPECT_EQ(world.services->count("poll"), 0);
  advance(100ms);
  EXPECT_EQ(world.services->count("poll"), 1);
  advance(1s);
  EXPECT_EQ(world.services->count("poll"), 2);
}

TEST_F(ProxyControllerRun, SyncWaitsForTheEngineToApplyTheSettings) {
  controller->start();
  settle();
  // Moves the clock past the last pass. Another pass would now write a different heartbeat, so an
  // equal one below proves that none ran.
  advance(1s);

  // Equal settings: the store's snapshot at once, and no pass of the engine.
  const double heartbeat = world.runtime().heartbeat;
  auto same = spawn(controller->sync(ProviderSyncRequest{world.store.settings()}, 12s));
  context.poll();
  ASSERT_TRUE(*same);
  EXPECT_EQ((*same)->runtime->heartbeat, heartbeat);

  auto changed = world.store.settings();
  // The raised revision marks these settings as new. The sync answers once the runtime reports the
  // same number as applied.
  changed.rev += 1;
  changed.desired = false;
  auto synced = spawn(controller->sync(ProviderSyncRequest{changed}, 12s));
  // The answer must come within 100 ms, far below the 12 second limit.
  advance(100ms);
  ASSERT_TRUE(*synced);
  ASSERT_TRUE((*synced)->runtime);
  EXPECT_EQ((*synced)->runtime->appliedRev, changed.rev);
  EXPECT_EQ((*synced)->runtime->status, ConnectionStatus::disconnected);
  EXPECT_EQ(world.store.settings(), changed);
}

// The settings are stored before the wait begins, so they remain even when the wait fails. The
// answer at 12 s has no runtime, which tells the caller that nothing was applied.
TEST_F(ProxyControllerRun, ASyncThatIsNeverAppliedAnswersAtTheTimeOut) {
  // Not started: nothing applies the settings.
  auto changed = world.store.settings();
  changed.rev += 1;
  auto synced = spawn(controller->sync(ProviderSyncRequest{changed}, 12s));
  advance(11900ms);
  EXPECT_FALSE(*synced);
  advance(100ms);
  ASSERT_TRUE(*synced);
  EXPECT_FALSE((*synced)->runtime);
  EXPECT_EQ(world.store.settings(), changed);
}

TEST_F(ProxyControllerRun, AfterStopNothingRunsAndTriggersAreDropped) {
  controller->start();
  settle();
  const int connected = probes();
  const double heartbeat = world.runtime().heartbeat;
  controller->requestStop();
  settle();
  controller->feed(Trigger::health);
  controller->relayFailed();
  // Five minutes covers many heartbeats and health checks, so one surviving timer would show in
  // the counts.
  advance(5min);
  EXPECT_EQ(probes(), connected);
  EXPECT_EQ(world.runtime().heartbeat, heartbeat);
}

// The first interface of the path decides. While the tunnel leads, the credential is given up and
// the status is paused rather than failed; an ordinary interface in front brings the connection
// back without another trigger.
TEST_F(ProxyControllerRun, OurTunnelFirstOnThePathPausesTheProtection) {
  controller->start();
  settle();
  const netext::Path tunnel{.satisfied = true,
                            .first_interface = netext::PathInterface{"qvtun0", ARPHRD_NONE}};
  const netext::Path wired{.satisfied = true,
                           .uses_wired = true,
                           .first_interface = netext::PathInterface{"eth0", ARPHRD_ETHER}};
  controller->pathChanged(tunnel);
  settle();
  EXPECT_EQ(world.runtime().status, ConnectionStatus::paused);
  EXPECT_TRUE(controller->state().policy.paused);
  EXPECT_FALSE(controller->state().credential);

  controller->pathChanged(wired);
  settle();
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);
  EXPECT_TRUE(controller->state().credential);
}

TEST_F(ProxyControllerRun, NewFlowsAreDecidedAgainstTheCurrentPolicy) {
  std::vector<bool> heard;
  // The listener writes to a local variable, so it has to be removed before the test ends:
  // TearDown still runs the context after the locals are gone.
  controller->setPolicyListener([&](const browser_proxy_core::ProxyPolicy& policy) {
    heard.push_back(policy.active && policy.healthy);
  });
  settle();
  EXPECT_EQ(heard, std::vector<bool>{false}) << "the listener hears the policy at once";
  controller->start();
  settle();
  EXPECT_EQ(heard.back(), true) << "and after the pass that connected";

  // Returning false leaves the flow to the system. Returning true takes it, either to carry it or
  // to refuse it by closing both directions with an error.
  struct Case {
    std::string host;
    std::string port;
    bool taken;
    bool refused;
  };
  for (const auto& [host, port, taken, refused] : std::vector<Case>{
           {"10.1.2.3", "443", false, false},    // local
           {"203.0.113.7", "53", false, false},  // DNS
           {"203.0.113.7", "8080", true, true},  // other ports are refused
           {"example.com", "8080", true, true},
           {"203.0.113.7", "443", false, false},  // taken, but no socket to carry it
           {"203.0.113.7", "not a port", false, false},
       }) {
    auto flow = std::make_shared<FakeTcpFlow>(host, port);
    EXPECT_EQ(controller->handle(flow, std::nullopt, 0), taken) << host << ":" << port;
    // Both directions must carry the error for a refusal, and a declined flow must be left
    // untouched.
    EXPECT_EQ(flow->readClosed.has_value() && flow->writeClosed.has_value(), refused)
        << host << ":" << port;
  }

  // A socket pair gives the flow a real descriptor to duplicate, so port 443 now becomes a
  // session. Our end stays open to keep the other from seeing a hang-up.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  base::UniqueFd ours(pair[0]);
  auto carried = std::make_shared<FakeTcpFlow>("203.0.113.7", "443", base::UniqueFd(pair[1]));
  EXPECT_TRUE(controller->handle(carried, std::nullopt, 0));
  EXPECT_EQ(controller->sessions().size(), 1u);

  auto udp = std::make_shared<FakeUdpFlow>();
  EXPECT_TRUE(controller->handle(udp, "203.0.113.7", 443)) << "UDP is refused while protected";
  EXPECT_TRUE(udp->readClosed);
  // Local addresses are left alone for UDP as well.
  EXPECT_FALSE(controller->handle(std::make_shared<FakeUdpFlow>(), "192.168.1.1", 443));

  controller->setPolicyListener({});
  controller->requestStop();
  settle();
  // The same host and port were taken and refused above. After the stop the controller no longer
  // decides about flows.
  EXPECT_FALSE(
      controller->handle(std::make_shared<FakeTcpFlow>("203.0.113.7", "8080"), std::nullopt, 0))
      << "a stopped controller declines";
}

// The host calls from its own threads while another runs the controller.
TEST_F(ProxyControllerRun, SyncAndStopWorkFromTheHostsThreads) {
  // Without the guard, run() would return as soon as the queue is empty, possibly before the
  // controller has posted anything.
  auto busy = asio::make_work_guard(context);
  std::thread runner([this] { context.run(); });
  controller->start();
  std::promise<ProviderSnapshot> answered;
  // The virtual clock stands still in this test, so the answer cannot come from a time-out. The
  // settings equal the stored ones, which needs no waiting.
  controller->sync(ProviderSyncRequest{world.store.settings()}, 12s,
                   [&answered](ProviderSnapshot snapshot) { answered.set_value(snapshot); });
  auto answer = answered.get_future();
  // An expectation rather than an assertion: leaving the test here would destroy a joinable
  // thread, which terminates the program.
  EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
  controller->stop();
  // A second stop must return as well, not wait for something that has already ended.
  controller->stop();
  busy.reset();
  context.stop();
  runner.join();
  // A stopped context runs nothing until it is restarted, and TearDown still polls it.
  context.restart();
}

// Notifications travel through files in real time: the test waits for their effect.
TEST_F(ProxyControllerRun, TheSettingsNotificationWakesTheEngineWhichAnnouncesTheRuntime) {
  const auto notify = world.folder.path() / "notify";
  std::filesystem::create_directories(notify);
  // Replaces the controller from SetUp, which has no notification folder. The folder is created
  // first so that it exists when the controller is set up.
  make(notify);
  int announced = 0;
  browser_core::SignalObserver runtime(browser_core::Signal::runtime, notify,
                                       context.get_executor(), [&] { ++announced; });
  const auto waitFor = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // poll() marks the context as stopped when it runs out of work, and later polls would then
      // do nothing, so it is restarted in each round.
      context.restart();
      context.poll();
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  controller->start();
  ASSERT_TRUE(waitFor([&] { return announced > 0; }));
  EXPECT_EQ(world.runtime().status, ConnectionStatus::connected);

  world.edit([](SharedSettings& s) { s.desired = false; });
  // No trigger is fed and virtual time does not move, so only the notification can make the
  // controller see the edited settings.
  browser_core::post(browser_core::Signal::settings, notify);
  EXPECT_TRUE(waitFor([&] { return world.runtime().status == ConnectionStatus::disconnected; }));
  // Ends the observer while the counter it refers to still exists.
  runtime.cancel();
}

}  // namespace
}  // namespace qv::browser_provider
