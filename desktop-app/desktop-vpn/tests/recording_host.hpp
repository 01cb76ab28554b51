#pragma once

// An app host for tests: answers with the values the test sets, records the notifications and
// the file chooser's titles, answers the chooser from a list (an empty list drops the answer,
// like a main thread that took no job) and runs blocking work on a pool of its own.

#include <asio/thread_pool.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qv/desktop_vpn/app_host.hpp"

namespace qv::desktop_vpn::testing {

class RecordingHost final : public AppHost {
 public:
  std::string language_value = "en";
  bool window_active = false;
  int hour = 12;
  std::vector<std::optional<std::string>> picks;

  std::string language() override { return language_value; }
  bool main_window_active() override { return window_active; }
  int local_hour() override { return hour; }
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notified_.emplace_back(std::move(title), std::move(body));
  }
  asio::thread_pool& blocking() override { return pool_; }
  void pick_file(std::string title,
                 std::function<void(std::optional<std::string>)> answer) override {
    titles.push_back(std::move(title));
    if (picks.empty()) return;
    auto pick = picks.front();
    picks.erase(picks.begin());
    answer(std::move(pick));
  }

  std::vector<std::pair<std::string, std::string>> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  std::vector<std::string> titles;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> notified_;
  asio::thread_pool pool_{1};
};

}  // namespace qv::desktop_vpn::testing
