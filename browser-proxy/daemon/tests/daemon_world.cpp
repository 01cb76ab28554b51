/*
 * Runs the daemon in the machine's network namespace and drives it through its command-line
 * client. start_daemon has to come first: it fills daemon_, whose log the waiting and the
 * tear-down read. Waits poll until kBound has passed, then fail the test or return false.
 */
#include "daemon_world.hpp"

#include <fstream>
#include <iostream>
#include <thread>

namespace qv::browser_daemon::testing {

using namespace std::chrono_literals;

void DaemonWorld::TearDown() {
  // The log is read through daemon_, so it is printed before the reset.
  if (HasFailure() && daemon_) std::cerr << "--- daemon log\n" << daemon_->error_log();
  daemon_.reset();
}

void DaemonWorld::start_daemon() {
  auto started = world::Conversation::start(
      {"ip", "netns", "exec", machine_->name(), QV_BROWSER_PROXY, "--socket", socket().native(),
       "--group-folder", group_folder().native(), "--identity-folder", identity_folder().native(),
       "--allowed-group", std::to_string(kProductGroup), "--product-executable",
       QV_BROWSER_PROXY_CTL},
      dir_ / "daemon.log");
  ASSERT_TRUE(started) << started.error();
  daemon_ = std::move(*started);
  ASSERT_TRUE(logged("listening on")) << daemon_->error_log();
}

// The text is looked for before the clock is checked, so a line already in the log succeeds at
// once.
bool DaemonWorld::logged(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (daemon_->error_log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

world::Output DaemonWorld::ctl(std::vector<std::string> args, const world::WorldUser* user,
                               const std::string& program) {
  std::vector<std::string> argv = {program, "--socket", socket().native(), "--proxy-program",
                                   QV_BROWSER_PROXY, "--timeout", "30000"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (user) argv = user->command(argv);
  // Put in front last, so the namespace is entered first and the switch to the user happens inside
  // it.
  argv.insert(argv.begin(), {"ip", "netns", "exec", machine_->name()});
  auto ran = world::run(argv);
  EXPECT_TRUE(ran) << ran.error();
  // A client that could not be run yields status -1, so callers that expect 0 fail too.
  return ran ? *ran : world::Output{.status = -1, .text = {}};
}

void DaemonWorld::enable_proxy() {
  const auto file = dir_ / "configuration.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client reads it.
  std::ofstream(file) << R"({"description": "Quorvel Safari Protection", "enabled": true,
      "on_demand": {"enabled": true, "rules": [{"action": "connect"}]}})";
  ASSERT_EQ(ctl({"save", file.native()}).status, 0);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (ctl({"status"}).text.find(R"("status":"connected")") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ctl({"status"}).text;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace qv::browser_daemon::testing
