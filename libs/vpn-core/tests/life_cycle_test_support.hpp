#pragma once

// A connection owner served by the real life cycle over a scripted connector, a recording
// host and an inline blocking runner, on a virtual clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "owner_test_support.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn_core/life_cycle.hpp"

namespace qv::vpn_core::testing {

using namespace std::chrono_literals;

// Runs blocking work at once on the caller's thread; while `hang` is set, work never runs
// and the wait ends only when it is cancelled; while `defer` is set, work waits until the test
// runs it with `run_latest`, newest first (the oldest is the slowest, a close say).
class InlineRunner final : public BlockingRunner {
 public:
  bool hang = false;
  bool defer = false;

  asio::awaitable<bool> run(std::move_only_function<void()> work) override {
    if (hang) {
      auto [never, waiting] = base::make_one_shot<void>();
      co_await waiting.receive();
      co_return false;
    }
    if (defer) {
      auto channel = base::make_one_shot<void>();
      deferred_.emplace_back(std::move(work), std::move(channel.first));
      auto op = channel.second.receive();
      co_await std::move(op);
      co_return true;
    }
    work();
    co_return true;
  }

  // Runs the newest deferred work and lets its caller go on; false when none waits.
  bool run_latest() {
    if (deferred_.empty()) return false;
    auto next = std::move(deferred_.back());
    deferred_.pop_back();
    next.first();
    next.second.send();
    return true;
  }

 private:
  std::deque<std::pair<std::move_only_function<void()>, base::OneShotSender<void>>> deferred_;
};

class FakeInterfaces final : public host::Interfaces {
 public:
  int blocks = 0;
  vpn::Result<void> block_result;

  vpn::Result<host::Descriptor> establish(const tunnel::TunnelConfig&) override {
    return qv::unexpected(vpn::Error(vpn::Error::Platform{"not used"}));
  }
  vpn::Result<void> block() override {
    ++blocks;
    return block_result;
  }
};

// One answer of the connector: after `after` of virtual time (or, with `until_cancelled`,
// once the attempt is cancelled) it gives `result`.
struct Outcome {
  PhaseResult result;
  base::Clock::Duration after{};
  bool until_cancelled = false;
};

inline Outcome connects(std::shared_ptr<Connection> connection) {
  return {PhaseResult(std::move(connection))};
}
inline Outcome fails(vpn::Error error, base::Clock::Duration after = {}) {
  return {qv::unexpected(vpn::Failure{std::move(error), std::nullopt, std::nullopt}), after};
}
inline vpn::Error http_error(std::uint16_t status) {
  return vpn::Error::Middleware{api::ApiError::http(status, "refused")};
}
inline vpn::Error no_handshake() {
  return vpn::Error::NoHandshake{"192.0.2.1:51820", 8s};
}

class FakeConnector final : public PhaseConnector {
 public:
  struct Call {
    std::string what;  // "connect_phase" or "try_endpoints"
    vpn::TransportPolicy phase;
    std::optional<vpn::Issued> old;
    api::ConnectRequest request;
    base::Clock::Instant at;
  };

  explicit FakeConnector(base::Clock& clock) : clock_(clock) {}

  std::deque<Outcome> outcomes;  // in call order; then `fallback`
  Outcome fallback = fails(no_handshake());
  std::vector<Call> calls;
  std::deque<vpn::Result<void>> releases;  // in call order; then success
  base::Clock::Duration release_takes{};   // of virtual time, before each release answers
  std::vector<std::pair<std::string, base::Clock::Instant>> released;  // key, when

  bool v2_enabled() const override { return true; }

  asio::awaitable<PhaseResult> connect_phase(host::Interfaces&, base::CancelToken cancel,
                                             base::SecureString, api::ConnectRequest request,
                                             vpn::TransportPolicy phase,
                                             std::optional<vpn::Issued> old) override {
    calls.push_back({"connect_phase", phase, std::move(old), request, clock_.now()});
    return answer(std::move(cancel));
  }
  asio::awaitable<PhaseResult> try_endpoints(host::Interfaces&, base::CancelToken cancel,
                                             vpn::Issued issued,
                                             vpn::TransportPolicy phase) override {
    calls.push_back({"try_endpoints", phase, issued, issued.request, clock_.now()});
    return answer(std::move(cancel));
  }
  asio::awaitable<vpn::Result<void>> release_issued(base::SecureString,
                                                    vpn::Issued issued) override {
    released.emplace_back(issued.offer.public_key, clock_.now());
    if (release_takes > base::Clock::Duration::zero()) {
      co_await base::sleep_for(clock_, release_takes);
    }
    vpn::Result<void> result;
    if (!releases.empty()) {
      result = std::move(releases.front());
      releases.pop_front();
    }
    co_return result;
  }

  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.what);
    return names;
  }

 private:
  asio::awaitable<PhaseResult> answer(base::CancelToken cancel) {
    Outcome next = fallback;
    if (!outcomes.empty()) {
      next = std::move(outcomes.front());
      outcomes.pop_front();
    }
    if (next.until_cancelled) {
      co_await cancel.cancelled();
    } else if (next.after > base::Clock::Duration::zero()) {
      co_await base::sleep_for(clock_, next.after);
    }
    co_return std::move(next.result);
  }

  base::Clock& clock_;
};

// A live connection of the fakes: the counters stand at zero from now on.
inline std::shared_ptr<FakeConnection> live_connection(base::Clock& clock, std::string location,
                                                       std::string key = "peer-key",
                                                       vpn::Api api = vpn::Api::V2) {
  auto connection = std::make_shared<FakeConnection>(location, Traffic{0, 0}, std::move(key));
  connection->health_.since = clock.now();
  connection->issued_.offer.api = api;
  api::EndpointV2 endpoint;
  endpoint.endpoint.server = "server-1";
  endpoint.endpoint.server_endpoint = "192.0.2.1:51820";
  endpoint.endpoint.internal_ip = "10.2.0.2";
  endpoint.endpoint.dns = "10.2.0.1, 10.2.0.3";
  connection->issued_.offer.endpoints.push_back(endpoint);
  return connection;
}

inline ipc::Settings settings_with(bool kill_switch) {
  ipc::Settings settings;
  settings.kill_switch = kill_switch;
  settings.transport_mode = ipc::TransportMode::Automatic;
  return settings;
}

class LifeCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-life-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    container_ = pattern;
  }
  void TearDown() override {
    jobs_.reset();
    run();
    std::filesystem::remove_all(container_);
  }

  // Builds the owner on `settings` and `state` and starts its serve loop; the binding holds a
  // network of kind `initial` from the start.
  void start(ipc::Settings settings = settings_with(false), State state = {},
             std::optional<network::Kind> initial = std::nullopt) {
    auto store = Store::open(container_);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->save_settings(settings));
    ASSERT_TRUE(store->save_state(state));
    life_ = std::make_unique<LifeCycle>(LifeCycleServices{
        connector, interfaces, context.get_executor(), runner, clock,
        [this](std::string_view host, std::uint16_t port) -> Result<void, std::string> {
          lookups.push_back(std::string(host) + ":" + std::to_string(port));
          return {};
        },
        "https://api.quorvel.com"});
    auto owner = std::make_unique<Owner>(OwnerServices{*life_, platform, split, clock, clock},
                                         std::move(*store), events_);
    this->owner = owner.get();
    if (initial) life_->binding().set_underlying(network::Underlying{0, *initial});
    auto [sender, receiver] = make_job_queue();
    jobs_.emplace(std::move(sender));
    asio::co_spawn(context, Owner::serve(std::move(owner), std::move(receiver)), asio::detached);
    run();
  }

  void run() {
    context.poll();
    context.restart();
  }
  void advance(base::Clock::Duration by) {
    clock.advance(by, context);
    context.restart();
    run();
  }
  void send(Job job) {
    ASSERT_TRUE(offer(*jobs_, std::move(job)));
    run();
  }
  // Sends an app request; its answer, when it comes, is on the receiver.
  base::OneShotReceiver<ipc::Response> ask(ipc::Request request) {
    auto [reply, answer] = base::make_one_shot<ipc::Response>();
    send(Job{Job::Request{std::move(request), std::move(reply)}});
    return std::move(answer);
  }
  base::OneShotReceiver<ipc::Response> connect(std::string location = "de-fra") {
    return ask(ipc::request::Connect{"token", std::move(location)});
  }
  void network(network::Kind kind) { send(Job{Job::Network{0, kind}}); }

  // The events published since the last call.
  std::vector<ipc::Event> published() {
    std::vector<ipc::Event> events;
    while (auto event = subscriber_.try_receive()) events.push_back(std::move(*event));
    return events;
  }
  std::vector<ipc::Notice> notices() {
    std::vector<ipc::Notice> found;
    for (auto& event : published()) {
      if (auto* notice = std::get_if<ipc::event::Notice>(&event)) found.push_back(notice->notice);
    }
    return found;
  }
  bool logged(std::string_view message) const {
    for (const auto& record : logs.records()) {
      if (record.message == message) return true;
    }
    return false;
  }
  std::vector<base::Clock::Instant> attempt_times() const {
    std::vector<base::Clock::Instant> times;
    for (const auto& call : connector->calls) times.push_back(call.at);
    return times;
  }

  base::log::Capture logs;
  asio::io_context context;
  base::VirtualClock clock;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(clock);
  std::shared_ptr<FakeInterfaces> interfaces = std::make_shared<FakeInterfaces>();
  std::shared_ptr<InlineRunner> runner = std::make_shared<InlineRunner>();
  FakePlatform platform;
  FakeSplit split;
  std::vector<std::string> lookups;
  Owner* owner = nullptr;  // owned by the serve loop

  LifeCycle& life() { return *life_; }

 private:
  std::filesystem::path container_;
  std::unique_ptr<LifeCycle> life_;
  std::optional<JobSender> jobs_;
  base::BroadcastSender<ipc::Event> events_ = base::make_broadcast<ipc::Event>(kEventCapacity);
  base::BroadcastReceiver<ipc::Event> subscriber_ = events_.subscribe();
};

}  // namespace qv::vpn_core::testing
