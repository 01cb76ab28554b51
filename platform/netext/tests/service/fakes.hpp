/*
 * Replaces the provider, the tunnel network, the proxy interception and the path monitor that the
 * service drives, and keeps what each of them was asked in a shared record. The test and the fakes
 * hold the same shared_ptr, so a record outlives the objects that write to it. Start and stop
 * completions travel from the fake provider into the Probe and wait there for the test, unless
 * stops are set to complete by themselves. Each record has its own mutex, because the service may
 * call from a thread other than the test's.
 */
#pragma once

// A recording provider and a fake TunnelNetwork for the service's tests. The test drives
// the provider through its Probe: it sees every call and completes starts, stops and
// messages when and how the test says.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/netext/interception.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/provider.hpp"
#include "qv/netext/proxy_provider.hpp"
#include "qv/netext/tunnel_network.hpp"

namespace qv::netext::testing {

// One call as the provider received it. Only the field marked for its kind is filled in, so a
// Start without options and a Wake both show `options` as nullopt and `kind` alone tells them
// apart.
struct ProviderCall {
  enum class Kind { Start, Stop, Message, Sleep, Wake };
  Kind kind = Kind::Start;
  std::optional<nlohmann::json> options;  // Start
  StopReason reason = StopReason::None;   // Stop
  std::vector<std::uint8_t> data;         // Message

  static ProviderCall of(Kind kind) {
    ProviderCall call;
    call.kind = kind;
    return call;
  }
};

// One Probe serves all the providers its factory makes. Calls add up across sessions and are never
// cleared, so a test waits on running totals, not on calls since the last wait.
class Probe {
 public:
  using MessageHandler =
      std::function<void(std::vector<std::uint8_t>, std::optional<MessageCompletion>)>;

  // What the provider does with a message; the default drops the completion uncalled.
  void set_on_message(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(handler);
  }
  // Returns a copy, so the handler runs outside the lock and may itself call back into the Probe.
  MessageHandler on_message() {
    std::lock_guard lock(mutex_);
    return on_message_;
  }
  // Set before the service starts.
  bool complete_stops = true;

  // Blocks until the providers made have been called `count` times in all.
  std::vector<ProviderCall> wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 seconds and returns what has arrived, which may be fewer than `count`, so
    // a caller that indexes the result has to check its size first. Calls made before the wait
    // count as well.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<ProviderCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int providers_made() {
    std::lock_guard lock(mutex_);
    return providers_made_;
  }
  // The system given to the provider made last, null before the first one. The Probe shares
  // ownership, so the system can outlive its provider.
  std::shared_ptr<TunnelSystem> system() {
    std::lock_guard lock(mutex_);
    return system_;
  }
  // Completes the latest start.
  void complete_start(std::optional<ProviderError> error = std::nullopt) {
    StartCompletion completion;
    {
      // Moved out under the lock but called after its release: a completion that leads straight
      // back into the Probe would otherwise lock a mutex its own thread holds.
      std::lock_guard lock(mutex_);
      completion = std::move(start_);
    }
    // Needs a start that is waiting. Seeing the Start in wait_for_calls is enough, since the
    // provider keeps the completion before it records the call.
    completion(std::move(error));
  }
  // For tests that set complete_stops to false; otherwise the provider has answered the stop
  // itself and nothing is kept here.
  void complete_stop() {
    StopCompletion completion;
    {
      std::lock_guard lock(mutex_);
      completion = std::move(stop_);
    }
    completion();
  }

  void record(ProviderCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // The factory calls this just before it builds the provider, so the count and the system are in
  // place when the first call arrives.
  void made(std::shared_ptr<TunnelSystem> system) {
    std::lock_guard lock(mutex_);
    ++providers_made_;
    system_ = std::move(system);
  }
  // Holds one start at a time: a second start replaces a completion that was not called yet.
  void keep_start(StartCompletion completion) {
    std::lock_guard lock(mutex_);
    start_ = std::move(completion);
  }
  void keep_stop(StopCompletion completion) {
    std::lock_guard lock(mutex_);
    stop_ = std::move(completion);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProviderCall> calls_;
  int providers_made_ = 0;
  std::shared_ptr<TunnelSystem> system_;
  StartCompletion start_;
  StopCompletion stop_;
  MessageHandler on_message_;
};

class FakeProvider final : public PacketTunnelProvider {
 public:
  explicit FakeProvider(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  void start_tunnel(std::optional<nlohmann::json> options, StartCompletion completion) override {
    // Kept before the call is recorded: recording wakes the test, which may call complete_start at
    // once and has to find this completion, not an earlier one.
    probe_->keep_start(std::move(completion));
    auto call = ProviderCall::of(ProviderCall::Kind::Start);
    call.options = std::move(options);
    probe_->record(std::move(call));
  }
  void stop_tunnel(StopReason reason, StopCompletion completion) override {
    // Read without the Probe's mutex, hence the rule to set it before the service starts. When it
    // is true the completion runs before the call is recorded, so a test that sees the Stop knows
    // it was answered.
    if (probe_->complete_stops) {
      completion();
    } else {
      probe_->keep_stop(std::move(completion));
    }
    auto call = ProviderCall::of(ProviderCall::Kind::Stop);
    call.reason = reason;
    probe_->record(std::move(call));
  }
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<MessageCompletion> completion) override {
    auto call = ProviderCall::of(ProviderCall::Kind::Message);
    call.data = data;
    // Recorded before the handler runs, so the test sees the message even if the handler blocks or
    // keeps the completion for later.
    probe_->record(std::move(call));
    if (auto handler = probe_->on_message()) handler(std::move(data), std::move(completion));
  }
  void sleep(std::function<void()> completion) override {
    probe_->record(ProviderCall::of(ProviderCall::Kind::Sleep));
    completion();
  }
  void wake() override { probe_->record(ProviderCall::of(ProviderCall::Kind::Wake)); }

 private:
  std::shared_ptr<Probe> probe_;
};

inline ProviderFactory fake_provider_factory(std::shared_ptr<Probe> probe) {
  return [probe](std::shared_ptr<TunnelSystem> system) {
    probe->made(std::move(system));
    return std::make_shared<FakeProvider>(probe);
  };
}

// What the fake networks of a test did.
struct NetworkRecord {
  std::mutex mutex;
  int created = 0;
  int destroyed = 0;
  int clears = 0;
  int blocks_left = 0;  // leave_block with the kill switch on in the settings applied last
  std::vector<NetworkSettings> applied;
  std::optional<std::string> refusal;  // apply fails with this text
};

class FakeNetwork final : public TunnelNetwork {
 public:
  // The parameter is moved from before the body runs, so the body has to go through record_.
  explicit FakeNetwork(std::shared_ptr<NetworkRecord> record) : record_(std::move(record)) {
    std::lock_guard lock(record_->mutex);
    ++record_->created;
  }
  ~FakeNetwork() override {
    std::lock_guard lock(record_->mutex);
    ++record_->destroyed;
  }
  Result<void, std::string> apply(const NetworkSettings& settings) override {
    std::lock_guard lock(record_->mutex);
    // Refused settings are not added to `applied`, so its last entry stays the last set that was
    // accepted, which leave_block relies on. The refusal is copied, not used up: applies fail
    // until the test resets it.
    if (record_->refusal) return unexpected(*record_->refusal);
    record_->applied.push_back(settings);
    return {};
  }
  void clear() override {
    std::lock_guard lock(record_->mutex);
    ++record_->clears;
  }
  bool leave_block() override {
    std::lock_guard lock(record_->mutex);
    // The record is shared, so settings applied by an earlier network of the same test count too,
    // and clear() does not empty them. With kill_switch off and then on in `applied`, blocks_left
    // goes up by one and the result is true; with nothing applied, `clears` goes up instead.
    const bool fail_closed = !record_->applied.empty() && record_->applied.back().kill_switch;
    ++(fail_closed ? record_->blocks_left : record_->clears);
    return fail_closed;
  }
  int tun_fd() const override { return -1; }
  const std::string& interface_name() const override { return name_; }

 private:
  std::shared_ptr<NetworkRecord> record_;
  std::string name_ = "qvtest0";
};

// What the fake interceptions of a test did.
struct InterceptionRecord {
  std::mutex mutex;
  int created = 0;
  int destroyed = 0;
  std::vector<ProxyNetworkSettings> applied;
  std::optional<std::string> refusal;  // every apply fails with it while set
};

class FakeInterception final : public Interception {
 public:
  explicit FakeInterception(std::shared_ptr<InterceptionRecord> record)
      : record_(std::move(record)) {
    std::lock_guard lock(record_->mutex);
    ++record_->created;
  }
  ~FakeInterception() override {
    std::lock_guard lock(record_->mutex);
    ++record_->destroyed;
  }
  Result<void, std::string> apply(const ProxyNetworkSettings& settings) override {
    std::lock_guard lock(record_->mutex);
    if (record_->refusal) return qv::unexpected(*record_->refusal);
    record_->applied.push_back(settings);
    return {};
  }
  // Not recorded, so a test sees the end of an interception only through `destroyed`.
  void clear() override {}

 private:
  std::shared_ptr<InterceptionRecord> record_;
};

// A split proxy that applies one interception rule at start and again for each message,
// which it keeps and answers with the outcome; it can end itself.
struct ProxyRecord {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
  std::shared_ptr<ProxySystem> system;
  int stops = 0;
};

class FakeProxyProvider final : public TransparentProxyProvider {
 public:
  FakeProxyProvider(std::shared_ptr<ProxyRecord> record, std::shared_ptr<ProxySystem> system)
      : record_(std::move(record)), system_(std::move(system)) {}

  void start_proxy(std::optional<nlohmann::json>, StartCompletion completion) override {
    ProxyNetworkSettings settings;
    settings.includedNetworkRules = {NetworkRule{std::nullopt, 0, NetworkRule::Protocol::Tcp}};
    // The completion goes along with the settings, so the start ends the way applying them ends.
    system_->set_proxy_network_settings(settings, std::move(completion));
  }
  void stop_proxy(StopReason, StopCompletion completion) override {
    {
      // Counted before the completion runs, and the lock is released in between, so whoever is
      // told of the stop already finds it in `stops`.
      std::lock_guard lock(record_->mutex);
      ++record_->stops;
    }
    completion();
  }
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<ProxyMessageCompletion> completion) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->messages.push_back(std::move(data));
    }
    ProxyNetworkSettings settings;
    settings.includedNetworkRules = {NetworkRule{std::nullopt, 0, NetworkRule::Protocol::Tcp}};
    system_->set_proxy_network_settings(
        settings, [completion = std::move(completion)](std::optional<ProviderError> error) {
          // A message sent without a completion still applies the rule; only the answer is left
          // out.
          if (!completion) return;
          if (error) {
            (*completion)(qv::unexpected(std::move(error->message)));
          } else {
            (*completion)(std::nullopt);
          }
        });
  }
  bool handle_new_flow(std::shared_ptr<AppProxyFlow>) override { return false; }

 private:
  std::shared_ptr<ProxyRecord> record_;
  std::shared_ptr<ProxySystem> system_;
};

inline ProxyProviderFactory fake_proxy_factory(std::shared_ptr<ProxyRecord> record) {
  return [record](std::shared_ptr<ProxySystem> system) {
    {
      std::lock_guard lock(record->mutex);
      // Copied here because the line that builds the provider moves the pointer away.
      record->system = system;
    }
    return std::make_shared<FakeProxyProvider>(record, std::move(system));
  };
}

// The path On-Demand sees: the test reports paths to the service's monitor, as rtnetlink
// events would.
class PathFeed {
 public:
  void attach(PathMonitor::Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  void report(const Path& path) {
    // The handler runs in the caller's thread with the mutex held, so detach waits for a report in
    // progress and none is delivered after it returns. In exchange, the handler must not call
    // attach, detach or report itself.
    std::lock_guard lock(mutex_);
    if (handler_) handler_(path);
  }

 private:
  std::mutex mutex_;
  PathMonitor::Handler handler_;
};

class FakePathMonitor final : public PathMonitor {
 public:
  FakePathMonitor(std::shared_ptr<PathFeed> feed, Handler handler) : feed_(std::move(feed)) {
    feed_->attach(std::move(handler));
  }
  // Harmless after an earlier cancel. detach does not ask whose handler it clears, so a feed
  // serves one monitor at a time.
  ~FakePathMonitor() override { cancel(); }
  void cancel() override { feed_->detach(); }

 private:
  std::shared_ptr<PathFeed> feed_;
};

// What the service asked of the block between sessions, in order (none: released).
class BlockRecord {
 public:
  void record(const std::optional<HeldBlock>& block) {
    std::lock_guard lock(mutex_);
    // Repeats are not merged, so a test that compares the whole list also notices a request made
    // twice.
    asked_.push_back(block);
  }
  std::vector<std::optional<HeldBlock>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<HeldBlock>> asked_;
};

}  // namespace qv::netext::testing
