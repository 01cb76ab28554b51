/*
 * Gives each test a small network, runs the VPN service in it and watches the service's status
 * stream. SetUp makes the namespaces, the link and a temporary folder; start_service then starts
 * the service on those paths and fills client_, so it must come before follow_until or wait_for.
 * TearDown undoes this in reverse. Helpers that return a value record a failure and hand back an
 * empty result, while the void steps of the set-up stop at their first failed assertion.
 */
#include "extension_world.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "qv/netext/path_monitor.hpp"
#include "qv/netext/tun.hpp"

namespace qv::tunnel_extension::world_test {

namespace fs = std::filesystem;

void ExtensionWorld::SetUp() {
  // A skip or a failed assertion returns from this function alone. A derived SetUp goes on running
  // and has to check for both before it uses world_.
  if (const auto reason = world::unavailable()) GTEST_SKIP() << *reason;
  if (!world::process_network_isolated()) GTEST_SKIP() << "no network namespace of its own";
  auto made = world::World::create();
  ASSERT_TRUE(made) << made.error();
  world_ = std::move(*made);
  auto machine = world_->adopt_process_namespace("machine");
  ASSERT_TRUE(machine) << machine.error();
  machine_ = *machine;
  auto internet = world_->add_namespace("internet");
  ASSERT_TRUE(internet) << internet.error();
  internet_ = *internet;
  auto linked = world_->link(*machine_, "198.18.0.2/24", *internet_, "198.18.0.1/24");
  ASSERT_TRUE(linked) << linked.error();
  // The gateway is reachable only through the link's /24, so the route can be added only after the
  // link exists.
  ip({"route", "add", "default", "via", "198.18.0.1"});

  // Readable by every user down to the service's socket folder (the caller check, not the
  // file system, is what refuses other users).
  std::string pattern = (fs::temp_directory_path() / "qv-extension-world-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // mkdtemp has replaced the X's in `pattern` with the real name. It also makes the folder for its
  // owner alone, hence the chmod that follows.
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);
  socket_path_ = root_ / "run" / "vpn-service.sock";
  std::ofstream(root_ / "resolv.conf") << "nameserver 198.18.0.1\n";
}

void ExtensionWorld::TearDown() {
  // The client and the service go before the world, so the service is stopped while the network it
  // works on still exists.
  client_.reset();
  service_.reset();
  world_.reset();
  // root_ is still empty when SetUp ended before making the folder.
  if (!root_.empty()) fs::remove_all(root_);
}

// The folder is the caller's choice because a host may outlive the test: the one for the real core
// keeps its files outside root_.
ProviderHostOptions ExtensionWorld::host_options(CoreFunctions core, const fs::path& folder) const {
  ProviderHostOptions options;
  options.app_groups_root = folder / "app-groups";
  options.keychain_folder = folder / "keychain";
  options.core = core;
  options.path_monitor = [](netext::PathMonitor::Handler handler) {
    return netext::PathMonitor::start(std::move(handler), kInterface);
  };
  return options;
}

void ExtensionWorld::start_service(std::shared_ptr<ProviderHost> host,
                                   const std::string& app_settings) {
  netext::ServiceOptions options;
  options.socket_path = socket_path_;
  options.state_dir = root_ / "service";
  options.network.resolv_conf = root_ / "resolv.conf";
  options.provider = ProviderHost::factory(std::move(host));
  auto started = netext::SystemVpnService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  service_ = std::move(*started);
  client_ = std::make_unique<netext::VpnServiceClient>(socket_path_);
  netext::TunnelConfiguration configuration;
  configuration.provider_configuration = {{"settings", app_settings}};
  configuration.description = "Quorvel";
  configuration.enabled = true;
  // Saving goes through the socket, so the service must already be running; success also shows
  // that it answers.
  auto saved = client_->save_configuration(configuration);
  ASSERT_TRUE(saved) << saved.error();
}

ExtensionWorld::Followed ExtensionWorld::follow_until(
    const std::function<bool(const netext::StatusReport&)>& done, std::chrono::seconds budget) {
  Followed followed;
  auto follower = client_->follow_status();
  if (!follower) {
    ADD_FAILURE() << follower.error();
    return followed;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool over = false;
  // next() blocks with no time limit of its own. When the budget runs out, this thread cancels the
  // follower, which ends the loop below with `reached` still false.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, budget, [&] { return over; })) (*follower)->cancel();
  });
  for (;;) {
    auto report = (*follower)->next();
    if (!report) break;
    // Kept even when `done` refuses it, so that after a timeout the caller can see the last status
    // that came.
    followed.last = *report;
    if (done(*report)) {
      followed.reached = true;
      break;
    }
  }
  {
    // Set under the lock: otherwise the watchdog could test `over`, miss the notification and
    // sleep through the rest of the budget, 15 seconds by default.
    std::lock_guard guard(mutex);
    over = true;
  }
  finished.notify_all();
  // The thread uses this function's locals by reference, so it must end before they do.
  watchdog.join();
  return followed;
}

ExtensionWorld::Followed ExtensionWorld::wait_for(netext::VpnStatus status,
                                                  std::chrono::seconds budget) {
  // Running out of time is not a test failure here; the caller has to check `reached`.
  return follow_until(
      [status](const netext::StatusReport& report) { return report.status == status; }, budget);
}

nlohmann::json ExtensionWorld::ip_json(std::vector<std::string> args) const {
  auto answer = machine_->ip_json(std::move(args));
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return nlohmann::json::array();
  }
  return std::move(*answer);
}

void ExtensionWorld::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), "ip");
  auto output = machine_->check(args);
  if (!output) ADD_FAILURE() << output.error();
}

std::string ExtensionWorld::resolv_conf() const {
  std::ifstream file(root_ / "resolv.conf");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool routes_to(const nlohmann::json& routes, const std::string& destination) {
  for (const auto& route : routes) {
    // value() with a default is needed because not every route has each key; indexing a const
    // object by an absent key is not allowed.
    if (route.value("dst", "") == destination && route.value("dev", "") == kInterface) return true;
  }
  return false;
}

std::string tun_name(int fd) {
  return netext::tun_name(fd).value_or("");
}

}  // namespace qv::tunnel_extension::world_test
