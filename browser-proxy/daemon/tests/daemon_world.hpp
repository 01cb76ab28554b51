#pragma once

// The browser-proxy daemon as root in a world's machine namespace, with its folders in a
// folder of the world, called by its command-line client; over any fixture `Base` (a plain
// test, or a world whose machine runs more of the product).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/browser_core/shared_store.hpp"
#include "qv/world/command.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world.hpp"
#include "qv/world/world_user.hpp"

namespace qv::browser_daemon::testing {

// Ids no account of the machine uses.
constexpr gid_t kProductGroup = 47300;
constexpr auto kBound = std::chrono::seconds(60);

template <class Base = ::testing::Test>
class DaemonWorld : public Base {
 protected:
  void TearDown() override {
    if (this->HasFailure() && daemon_) std::cerr << "--- daemon log\n" << daemon_->error_log();
    daemon_.reset();
    Base::TearDown();
  }

  // The namespace and folder the daemon runs in and with, and more of its options; set before
  // start_daemon.
  const world::Namespace* machine_ = nullptr;
  std::filesystem::path dir_;
  std::vector<std::string> daemon_options_;

  std::filesystem::path socket() const { return dir_ / "run" / "browser-proxy.sock"; }
  std::filesystem::path group_folder() const { return dir_ / "group"; }
  std::filesystem::path identity_folder() const { return dir_ / "identity"; }
  browser_core::SharedStore proxy_state() const {
    return browser_core::SharedStore(group_folder() / "state");
  }

  // Starts the daemon and waits until it listens (a fatal failure otherwise).
  void start_daemon() {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     machine_->name(),
                                     QV_BROWSER_PROXY,
                                     "--socket",
                                     socket().native(),
                                     "--group-folder",
                                     group_folder().native(),
                                     "--identity-folder",
                                     identity_folder().native(),
                                     "--allowed-group",
                                     std::to_string(kProductGroup),
                                     "--product-executable",
                                     QV_BROWSER_PROXY_CTL};
    argv.insert(argv.end(), daemon_options_.begin(), daemon_options_.end());
    // The log goes on from an earlier daemon's.
    const auto earlier = daemon_ ? occurrences("listening on") : 0;
    auto started = world::Conversation::start(argv, dir_ / "daemon.log");
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(logged("listening on", earlier + 1)) << daemon_->error_log();
  }

  // Waits until the daemon's log holds `text`, `times` times in all.
  bool logged(std::string_view text, std::size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (occurrences(text) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::size_t occurrences(std::string_view text) const {
    const auto log = daemon_->error_log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // The client in the machine: as root without a user, else as that user; `program` another
  // copy of it.
  world::Output ctl(std::vector<std::string> args, const world::WorldUser* user = nullptr,
                    const std::string& program = QV_BROWSER_PROXY_CTL) {
    std::vector<std::string> argv = {
        program,     "--socket", socket().native(), "--proxy-program", QV_BROWSER_PROXY,
        "--timeout", "30000"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (user) argv = user->command(argv);
    argv.insert(argv.begin(), {"ip", "netns", "exec", machine_->name()});
    auto ran = world::run(argv);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : world::Output{.status = -1, .text = {}};
  }

  // Saves an enabled configuration and waits until the proxy's status is connected.
  void enable_proxy() {
    const auto file = dir_ / "configuration.json";
    std::ofstream(file) << R"({"description": "Quorvel Safari Protection", "enabled": true,
      "on_demand": {"enabled": true, "rules": [{"action": "connect"}]}})";
    ASSERT_EQ(ctl({"save", file.native()}).status, 0);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (ctl({"status"}).text.find(R"("status":"connected")") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ctl({"status"}).text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::unique_ptr<world::Conversation> daemon_;
};

}  // namespace qv::browser_daemon::testing
