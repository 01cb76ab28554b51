#pragma once

// A Host that records every call in order, for tests of the account code.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/account/host.hpp"

namespace qv::account::testing {

class RecordingHost final : public Host {
 public:
  struct Call {
    // "emit", "open_main_window", "open_link", "check_in", "vpn_sign_out" or
    // "vpn_signed_out" (its end).
    std::string kind;
    // The event name, the link, or the check-in's reason (with "force " before it when forced).
    std::string name;
    std::string payload;  // the event's JSON text
    friend bool operator==(const Call&, const Call&) = default;
  };

  bool emit(std::string_view event, std::string payload) override {
    record({"emit", std::string(event), std::move(payload)});
    return true;
  }
  void open_main_window() override { record({"open_main_window", "", ""}); }
  Result<void, std::string> open_link(std::string url) override {
    record({"open_link", std::move(url), ""});
    if (open_link_failure) return unexpected(*open_link_failure);
    return {};
  }
  void start_messages_check_in(bool force, std::string reason) override {
    record({"check_in", (force ? "force " : "") + reason, ""});
  }
  // Suspends once before it ends, so that a caller that does not wait shows.
  asio::awaitable<void> vpn_sign_out() override {
    record({"vpn_sign_out", "", ""});
    auto executor = co_await asio::this_coro::executor;
    auto resumed = asio::post(executor, asio::use_awaitable);
    co_await std::move(resumed);
    if (during_vpn_sign_out) during_vpn_sign_out();
    record({"vpn_signed_out", "", ""});
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The payloads of the events named `event`, in order.
  std::vector<std::string> events(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) {
      if (call.kind == "emit" && call.name == event) out.push_back(call.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Called inside vpn_sign_out, after it suspended.
  std::function<void()> during_vpn_sign_out;
  // When set, open_link fails with this text.
  std::optional<std::string> open_link_failure;

 private:
  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace qv::account::testing
