/*
 * Measures how long `qv_core_stop_tunnel` holds its caller when the core's owner cannot serve the
 * request. The test starts a core through a factory that wraps the inert connector in one whose
 * `resume` hangs, then times a single stop call. The elapsed time has to show both that the call
 * waited for an answer and that it gave up by itself.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "inert_connector.hpp"
#include "qv/vpn_core/core.hpp"
#include "qv/vpn_core/qv_core.h"

// The core's slot lives as long as the process; ctest runs each test of this file in a process
// of its own.
namespace qv::vpn_core {
namespace {

using namespace std::chrono_literals;

// The inert life cycle, except that restoring the last state never ends: the owner's serve loop
// never reaches its job queue, so a stop is never answered.
class StuckConnector final : public ConnectorInterface {
 public:
  // Takes ownership of the wrapped connector. Apart from `resume`, the overrides forward to it
  // unchanged, moving the arguments they received by value; a new interface method needs the same
  // treatment here.
  explicit StuckConnector(std::unique_ptr<ConnectorInterface> inner) : inner_(std::move(inner)) {}

  asio::awaitable<void> resume(Owner&) override {
    // A day is far beyond the 7s the test allows. The wait suspends the coroutine instead of
    // blocking its thread, so what stalls is whatever awaits `resume`.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
  }
  void warm_up_dns(Owner& o, bool force) override { inner_->warm_up_dns(o, force); }
  // Forwarders like this one return the inner awaitable as it is, without a coroutine of their
  // own, so `inner_` has to stay alive until the caller has finished awaiting it.
  asio::awaitable<void> stop_attempt(Owner& o) override { return inner_->stop_attempt(o); }
  void start_attempt(Owner& o, Intent i, Reconnect r, Origin origin,
                     std::optional<Reply> reply) override {
    inner_->start_attempt(o, std::move(i), r, origin, std::move(reply));
  }
  asio::awaitable<void> attempt_ended(Owner& o, AttemptResult e) override {
    return inner_->attempt_ended(o, std::move(e));
  }
  asio::awaitable<void> disconnect(Owner& o) override { return inner_->disconnect(o); }
  vpn::Issued close(Owner& o, Active a, std::optional<std::string> keep) override {
    return inner_->close(o, std::move(a), std::move(keep));
  }
  void release_issued(Owner& o) override { inner_->release_issued(o); }
  void forget_issued(Owner& o, const std::string& key) override { inner_->forget_issued(o, key); }
  void keep_until_replaced(Owner& o, Active a) override {
    inner_->keep_until_replaced(o, std::move(a));
  }
  asio::awaitable<void> not_wanted(Owner& o, ipc::TunnelState s) override {
    return inner_->not_wanted(o, std::move(s));
  }
  asio::awaitable<void> redo(Owner& o, bool keep) override { return inner_->redo(o, keep); }
  void bind_underlying(Owner& o) override { inner_->bind_underlying(o); }
  asio::awaitable<bool> block(Owner& o, std::string_view why) override {
    return inner_->block(o, why);
  }
  asio::awaitable<void> system_start(Owner& o) override { return inner_->system_start(o); }
  asio::awaitable<void> adopt(Owner& o, ipc::Settings s) override {
    return inner_->adopt(o, std::move(s));
  }
  asio::awaitable<void> network_changed(Owner& o, Job::Network n) override {
    return inner_->network_changed(o, std::move(n));
  }
  asio::awaitable<void> network_gone(Owner& o) override { return inner_->network_gone(o); }
  asio::awaitable<void> retry_now(Owner& o) override { return inner_->retry_now(o); }
  asio::awaitable<void> check_health(Owner& o) override { return inner_->check_health(o); }

 private:
  std::unique_ptr<ConnectorInterface> inner_;
};

// Minimal callbacks that satisfy the C table: this one reports -1 for every call, and `no_token`
// leaves its buffer untouched and returns 0.
std::int32_t refuse(void*, const char*) {
  return -1;
}
void stopped(void*, const char*) {}
intptr_t no_token(void*, std::uint8_t*, intptr_t) {
  return 0;
}
void event(void*, const char*, const char*) {}

TEST(CoreStop, ReturnsAfterFiveSecondsWhenTheOwnerNeverAnswers) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("qv-core-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The table is filled by position, so the order has to follow the fields of `qv_callbacks`; the
  // last three entries are left null.
  const qv_callbacks callbacks{refuse, stopped, no_token, event, nullptr, nullptr, nullptr};
  ASSERT_TRUE(start_core(folder.c_str(), &callbacks, nullptr, [](const ConnectorServices& s) {
    return std::make_unique<StuckConnector>(make_inert_connector(s));
  }));

  // A steady clock is not moved by changes to the system time, which could otherwise distort the
  // measured span.
  const auto begin = std::chrono::steady_clock::now();
  qv_core_stop_tunnel(1);
  const auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound rules out a stop that returned early, for example because it was answered or
  // no core was running. The upper one leaves 2s for scheduling delays on top of the 5s wait.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qv::vpn_core
