#pragma once

// Fakes of the owner's life cycle and host, and a fixture that builds an owner on a fresh
// folder with a virtual clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/broadcast.hpp"
#include "qv/base/log.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/vpn_core/owner.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn_core::testing {

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::string location, std::optional<Traffic> traffic = std::nullopt,
                          std::string public_key = "peer-key")
      : location_(std::move(location)), traffic(traffic) {
    issued_.request.location = location_;
    issued_.offer.public_key = std::move(public_key);
  }

  const std::string& location() const override { return location_; }
  vpn::Result<tunnel::PeerStats> stats() override {
    if (!traffic) return qv::unexpected(vpn::Error(vpn::Error::Setup{"the tunnel is closed"}));
    return tunnel::PeerStats{traffic->rx_bytes, traffic->tx_bytes, std::nullopt};
  }
  void bump_sockets() override { ++bumps; }
  bool wireguard() const override { return is_wireguard; }
  bool protocol_running() const override { return running_protocol; }
  bool stealth_running() const override { return running_stealth; }
  vpn::HealthMonitor& health() override { return health_; }
  vpn::Result<bool> ping(std::chrono::nanoseconds) override {
    ++pings;
    return replies;
  }
  const vpn::Issued& issued() const override { return issued_; }
  vpn::Issued close() override {
    ++closes;
    return issued_;
  }

  std::string location_;
  std::optional<Traffic> traffic;
  int bumps = 0;
  int pings = 0;
  int closes = 0;
  bool is_wireguard = true;
  bool running_protocol = true;
  bool running_stealth = true;
  vpn::Result<bool> replies = true;
  vpn::HealthMonitor health_;
  vpn::Issued issued_;
};

// Records every call in `calls` (as "name" or "name:argument"); the few outcomes that the
// owner branches on are set by the test.
class FakeLifeCycle final : public ConnectorInterface {
 public:
  std::vector<std::string> calls;
  bool block_succeeds = true;
  std::optional<Intent> started;
  std::optional<Reply> attempt_reply;
  base::OneShotSender<AttemptResult> attempt_sender{base::make_one_shot<AttemptResult>().first};
  // Made live by `system_start`, when set.
  std::shared_ptr<Connection> connection_on_start;

  // The owner that the serve loop runs, seen at its first step.
  Owner* serving = nullptr;

  asio::awaitable<void> resume(Owner& owner) override {
    serving = &owner;
    co_return record("resume");
  }
  void warm_up_dns(Owner&, bool force) override {
    record(force ? "warm_up_dns:forced" : "warm_up_dns");
  }
  asio::awaitable<void> stop_attempt(Owner& owner) override {
    owner.attempt.reset();
    co_return record("stop_attempt");
  }
  void start_attempt(Owner& owner, Intent intent, Reconnect reconnect, Origin origin,
                     std::optional<Reply> reply) override {
    record(std::holds_alternative<reconnect::None>(reconnect) ? "start_attempt"
                                                              : "start_attempt:reconnect");
    auto [sender, receiver] = base::make_one_shot<AttemptResult>();
    attempt_sender = std::move(sender);
    owner.attempt.emplace(Attempt{origin, std::nullopt, intent, reconnect, base::CancelSource(),
                                  std::move(receiver)});
    started = std::move(intent);
    attempt_reply = std::move(reply);
  }
  asio::awaitable<void> attempt_ended(Owner& owner, AttemptResult end) override {
    owner.attempt.reset();
    co_return record(end ? "attempt_ended:" + (*end)->location() : "attempt_ended");
  }
  asio::awaitable<void> disconnect(Owner& owner) override {
    record("disconnect");
    if (auto live = std::exchange(owner.active, std::nullopt)) {
      owner.count_traffic(*live->connection);
    }
    owner.end_session();
    owner.stored.wanted = false;
    owner.save_state();
    owner.set_state(ipc::tunnel_state::Disconnected{});
    co_return;
  }
  vpn::Issued close(Owner&, Active active, std::optional<std::string>) override {
    record("close:" + active.connection->location());
    return active.connection->issued();
  }
  void release_issued(Owner&) override { record("release_issued"); }
  void forget_issued(Owner&, const std::string& key) override { record("forget_issued:" + key); }
  void keep_until_replaced(Owner& owner, Active active) override {
    record("keep_until_replaced:" + active.connection->location());
    owner.replaced = std::move(active);
  }
  asio::awaitable<void> not_wanted(Owner& owner, ipc::TunnelState final_state) override {
    record("not_wanted");
    owner.stored.wanted = false;
    owner.set_state(std::move(final_state));
    co_return;
  }
  asio::awaitable<void> redo(Owner&, bool keep_issued) override {
    co_return record(keep_issued ? "redo:keep" : "redo");
  }
  void bind_underlying(Owner&) override { record("bind_underlying"); }
  asio::awaitable<bool> block(Owner&, std::string_view why) override {
    record("block:" + std::string(why));
    co_return block_succeeds;
  }
  asio::awaitable<void> system_start(Owner& owner) override {
    record("system_start");
    if (connection_on_start) owner.active = Active{connection_on_start, Intent{"t", "de"}};
    co_return;
  }
  asio::awaitable<void> adopt(Owner&, ipc::Settings) override { co_return record("adopt"); }
  asio::awaitable<void> network_changed(Owner& owner, Job::Network change) override {
    record("network_changed:" + std::string(network::name(change.kind)));
    if (change.kind == network::Kind::None) owner.offline_since = owner.clock().now();
    co_return;
  }
  asio::awaitable<void> network_gone(Owner& owner) override {
    owner.offline_since.reset();
    co_return record("network_gone");
  }
  asio::awaitable<void> retry_now(Owner& owner) override {
    owner.retry.reset();
    co_return record("retry_now");
  }
  asio::awaitable<void> check_health(Owner&) override { co_return record("check_health"); }

  int count(std::string_view call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

 private:
  void record(std::string call) { calls.push_back(std::move(call)); }
};

class FakePlatform final : public host::Platform {
 public:
  std::vector<ipc::TunnelState> shown;
  std::vector<ipc::Settings> settings_told;
  std::optional<base::SecureString> sign_in_token;
  int stops = 0;
  std::vector<std::pair<std::string, std::optional<ipc::Problem>>> refusals;
  std::vector<std::pair<std::string, std::optional<ipc::Problem>>> gave_ups;

  std::pair<bool, bool> capabilities() const override { return {true, false}; }
  void show(const ipc::TunnelState& state) override { shown.push_back(state); }
  std::optional<base::SecureString> token() override { return sign_in_token; }
  void stop_vpn() override { ++stops; }
  void connect_refused(const std::string& message, std::optional<ipc::Problem> problem) override {
    refusals.emplace_back(message, problem);
  }
  void gave_up(const std::string& detail, std::optional<ipc::Problem> problem) override {
    gave_ups.emplace_back(detail, problem);
  }
  void settings_changed(const ipc::Settings& settings) override {
    settings_told.push_back(settings);
  }
};

class FakeSplit final : public SplitRules {
 public:
  std::optional<std::string> refusal;
  std::vector<ipc::SplitTunnel> rules_set;

  std::optional<std::string> split_refused(const ipc::SplitTunnel&) override { return refusal; }
  void set_rules(const ipc::SplitTunnel& rules) override { rules_set.push_back(rules); }
};

// A fresh folder per test with the store opened on it; `make_owner` builds the owner once
// the test has prepared the files.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-owner-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    container_ = pattern;
    auto opened = Store::open(container_);
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }
  void TearDown() override { std::filesystem::remove_all(container_); }

  Owner& make_owner() {
    owner_ = std::make_unique<Owner>(OwnerServices{life, platform, split, clock, clock},
                                     std::move(*store_), events_);
    store_.reset();
    return *owner_;
  }
  // The store before the owner is made; afterwards the owner has it.
  Store& store() { return *store_; }
  // The same folder opened afresh, to read what the owner wrote.
  Store reopen() const { return std::move(*Store::open(container_)); }
  std::filesystem::path file(std::string_view name) const { return container_ / "vpn" / name; }

  // Runs a request through the owner's handler; the answer, when one came.
  std::optional<ipc::Response> ask(ipc::Request request) {
    auto [reply, answer] = base::make_one_shot<ipc::Response>();
    asio::co_spawn(context, owner_->handle(std::move(request), std::move(reply)), asio::detached);
    context.poll();
    context.restart();
    auto got = answer.try_receive();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  std::vector<ipc::Event> published() {
    std::vector<ipc::Event> events;
    while (auto event = subscriber_.try_receive()) events.push_back(std::move(*event));
    return events;
  }

  asio::io_context context;
  base::VirtualClock clock;
  FakeLifeCycle life;
  FakePlatform platform;
  FakeSplit split;
  base::log::Capture logs;

 private:
  std::filesystem::path container_;
  std::optional<Store> store_;
  base::BroadcastSender<ipc::Event> events_ = base::make_broadcast<ipc::Event>(kEventCapacity);
  base::BroadcastReceiver<ipc::Event> subscriber_ = events_.subscribe();

 protected:
  std::unique_ptr<Owner> owner_;
};

}  // namespace qv::vpn_core::testing
