#pragma once

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/base/timer.hpp"
#include "qv/vpn/protocol_engine.hpp"

// Fakes of a protocol engine and its tunnel, with a record the test keeps after the tunnel has
// gone to its cleanup thread.
namespace qv::vpn::testing {

struct TunnelRecord {
  std::mutex mutex;
  std::condition_variable changed;
  // State bytes returned by successive state() calls; the last one repeats.
  std::vector<std::uint8_t> states{kTunnelConnected};
  int state_calls = 0;
  Result<void> stop_result{};
  bool stopped = false;
  std::string stop_thread_name;
  std::thread::id stop_thread;
  bool released = false;

  // Waits (real time, bounded) until the tunnel has been released by its cleanup.
  bool wait_released() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
  }
};

class FakeTunnel final : public ProtocolTunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<TunnelRecord> record) : record_(std::move(record)) {}
  ~FakeTunnel() override {
    std::lock_guard lock(record_->mutex);
    record_->released = true;
    record_->changed.notify_all();
  }

  std::uint8_t state() const override {
    std::lock_guard lock(record_->mutex);
    const auto index = std::min<std::size_t>(record_->state_calls++, record_->states.size() - 1);
    return record_->states[index];
  }
  Result<tunnel::PeerStats> counters() const override { return tunnel::PeerStats{}; }
  std::string interface() const override { return "utun7"; }
  Result<asio::ip::address_v4> ipv4_address() const override {
    return asio::ip::make_address_v4("10.8.0.2");
  }
  Result<void> stop() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(record_->mutex);
    record_->stopped = true;
    record_->stop_thread_name = name;
    record_->stop_thread = std::this_thread::get_id();
    return record_->stop_result;
  }

 private:
  std::shared_ptr<TunnelRecord> record_;
};

// Starts a FakeTunnel over `record` after `delay` on `clock` (at once without one), or fails
// with `failure`. Keeps what it was given.
class FakeEngine final : public ProtocolEngine {
 public:
  FakeEngine(base::Clock& clock, std::shared_ptr<TunnelRecord> record)
      : clock_(clock), record_(std::move(record)) {}

  std::optional<Error> failure;
  base::Clock::Duration delay{};
  int starts = 0;
  std::optional<ProtocolDescriptor> descriptor;
  std::optional<TunnelContext> context;

  asio::awaitable<ProtocolStart> start(ProtocolDescriptor given,
                                       TunnelContext given_context) override {
    ++starts;
    descriptor = std::move(given);
    context = std::move(given_context);
    if (delay > base::Clock::Duration::zero()) {
      const auto slept = co_await base::sleep_for(clock_, delay);
      if (!slept) co_return unexpected(Error::Cancelled{});
    }
    if (failure) co_return unexpected(*failure);
    co_return std::make_unique<FakeTunnel>(record_);
  }

 private:
  base::Clock& clock_;
  std::shared_ptr<TunnelRecord> record_;
};

}  // namespace qv::vpn::testing
