// The sync and the configuration store of the browser protection against the real
// browser-proxy daemon, run as root in a world's machine with this test program as the one
// product executable it serves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "daemon_world.hpp"
#include "qv/brand/brand.hpp"
#include "qv/browser_core/provider_sync.hpp"
#include "qv/native_browser_protection/configurations.hpp"
#include "qv/native_browser_protection/sync.hpp"
#include "qv/world/world.hpp"

namespace qv::native_browser_protection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_daemon::testing::kBound;
using browser_daemon::testing::kProductGroup;

class SafariSyncWorldTest : public browser_daemon::testing::DaemonWorld<> {
 protected:
  void SetUp() override {
    if (auto why = world::unavailable()) GTEST_SKIP() << *why;
    auto world = world::World::create();
    ASSERT_TRUE(world) << world.error();
    world_ = std::move(*world);
    auto machine = world_->add_namespace("machine");
    ASSERT_TRUE(machine) << machine.error();
    machine_ = *machine;
    dir_ = world_->directory();
    fs::create_directories(app_folder());
  }

  void TearDown() override {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
    DaemonWorld<>::TearDown();
    world_.reset();
  }

  // The daemon run from `program`, serving this test program.
  void start_daemon_from(const fs::path& program) {
    auto started = world::Conversation::start(
        {"ip", "netns", "exec", machine_->name(), program.native(), "--socket", socket().native(),
         "--group-folder", group_folder().native(), "--identity-folder", identity_folder().native(),
         "--allowed-group", std::to_string(kProductGroup), "--product-executable",
         fs::read_symlink("/proc/self/exe").native()},
        dir_ / "daemon.log");
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(logged("listening on")) << daemon_->error_log();
  }

  fs::path app_folder() const { return dir_ / "app" / "state"; }
  SyncOptions options(std::chrono::milliseconds timeout = 15s) const {
    return {.socket = socket(),
            .proxy = browser_core::providerRequirement(QV_BROWSER_PROXY),
            .timeout = timeout};
  }
  void write_app(const char* name, const std::string& text) {
    std::ofstream(app_folder() / name) << text;
  }
  std::optional<nlohmann::json> read_app(const char* name) {
    return read_json_file(app_folder(), name);
  }
  // Files the app holds from an earlier sync.
  void earlier_files() {
    write_app("runtime.json", R"({"appliedRev":1,"status":"connected","heartbeat":5})");
    write_app("servers.json", R"([{"id":"old"}])");
    write_app("account.json", R"({"email":"old@example.com"})");
  }
  void expect_earlier_files() {
    EXPECT_EQ(read_app("runtime.json")->value("appliedRev", 0), 1);
    EXPECT_EQ((*read_app("servers.json"))[0]["id"], "old");
    EXPECT_EQ(read_app("account.json")->value("email", ""), "old@example.com");
  }

  std::unique_ptr<world::World> world_;
};

TEST_F(SafariSyncWorldTest, TheDaemonsSnapshotIsMirroredAndMissingSettingsGoAsAnEmptyObject) {
  start_daemon_from(QV_BROWSER_PROXY);
  // The proxy holds settings of its own, a runtime record and servers, and no account.
  browser_core::SharedSettings proxy_settings;
  proxy_settings.rev = 5;
  proxy_settings.desired = true;
  ASSERT_TRUE(proxy_state().replaceSettings(proxy_settings));
  browser_core::RuntimeState runtime;
  runtime.appliedRev = 5;
  ASSERT_TRUE(proxy_state().writeRuntime(runtime));
  ASSERT_TRUE(proxy_state().writeServers({}));
  earlier_files();

  ASSERT_TRUE(sync(app_folder(), options()));
  // The app sent {} as its settings: the proxy took the default record.
  EXPECT_EQ(proxy_state().settings(), browser_core::SharedSettings{});
  const auto mirrored = read_app("runtime.json");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->value("appliedRev", -1), 5);
  EXPECT_EQ(*read_app("servers.json"), nlohmann::json::array());
  // No account in the snapshot: the app's file goes.
  EXPECT_FALSE(fs::exists(app_folder() / "account.json"));
  EXPECT_FALSE(fs::exists(app_folder() / "settings.json"));

  // The app's settings travel unchanged.
  write_app("settings.json", R"({"rev":9,"desired":true})");
  ASSERT_TRUE(sync(app_folder(), options()));
  EXPECT_EQ(proxy_state().settings().rev, 9);
  EXPECT_TRUE(proxy_state().settings().desired);
  for (const char* name : {"runtime.json", "servers.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat((app_folder() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0660u) << name;
  }
}

TEST_F(SafariSyncWorldTest, NoListenerOrNoAnswerGivesZeroAndLeavesTheFiles) {
  earlier_files();
  write_app("settings.json", R"({"rev":3})");
  EXPECT_FALSE(sync(app_folder(), options()));
  expect_earlier_files();

  // A daemon that does not answer (stopped after it began listening).
  start_daemon_from(QV_BROWSER_PROXY);
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(sync(app_folder(), options(2s)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  expect_earlier_files();
  EXPECT_FALSE(sync(std::nullopt, options()));
}

TEST_F(SafariSyncWorldTest, AListenerRunFromAnotherExecutableIsRefused) {
  // A copy of the proxy: installed, root's, and serving this program, but not the proxy.
  const auto copy = dir_ / "bin" / "browser-proxy";
  fs::create_directories(copy.parent_path());
  fs::copy_file(QV_BROWSER_PROXY, copy);
  start_daemon_from(copy);
  ASSERT_TRUE(proxy_state().writeServers({}));
  earlier_files();
  EXPECT_FALSE(sync(app_folder(), options()));
  expect_earlier_files();
  // The copy itself answers a caller that trusts it.
  auto trusting = options();
  trusting.proxy = browser_core::providerRequirement(copy);
  EXPECT_TRUE(sync(app_folder(), trusting));
}

// A request of the store, waited for.
template <class T, class Request>
Result<T, std::string> answer_of(Request request) {
  auto answered = std::make_shared<std::promise<Result<T, std::string>>>();
  auto answer = answered->get_future();
  request([answered](Result<T, std::string> r) { answered->set_value(std::move(r)); });
  if (answer.wait_for(kBound) != std::future_status::ready) {
    return unexpected(std::string("no answer"));
  }
  return answer.get();
}

TEST_F(SafariSyncWorldTest, TheConfigurationIsSavedStartedAndRemovedInTheDaemon) {
  start_daemon_from(QV_BROWSER_PROXY);
  DaemonConfigurations store(socket(), browser_core::providerRequirement(QV_BROWSER_PROXY));
  using Stored = std::optional<netext::TunnelConfiguration>;
  // The stored configuration; a failed load fails the test.
  const auto load = [&] {
    auto loaded = answer_of<Stored>([&](auto done) { store.load(done); });
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(Stored());
  };
  const auto status = [&] {
    return answer_of<netext::VpnStatus>([&](auto done) { store.status(done); });
  };
  const auto wait_for_status = [&](netext::VpnStatus wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (status() != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return status();
  };

  EXPECT_EQ(load(), Stored());
  EXPECT_EQ(status(), netext::VpnStatus::Invalid);
  EXPECT_EQ(store.running_version(), std::string(brand::kVersion));

  const auto configuration = protection_configuration({});
  auto saved = answer_of<void>([&](auto done) { store.save(configuration, done); });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(load(), Stored(configuration));
  ASSERT_TRUE(answer_of<void>([&](auto done) { store.start(done); }));
  EXPECT_EQ(wait_for_status(netext::VpnStatus::Connected), netext::VpnStatus::Connected);

  ASSERT_TRUE(answer_of<void>([&](auto done) { store.stop(done); }));
  ASSERT_TRUE(answer_of<void>([&](auto done) { store.remove(done); }));
  EXPECT_EQ(load(), Stored());
  EXPECT_EQ(wait_for_status(netext::VpnStatus::Invalid), netext::VpnStatus::Invalid);

  // A daemon that is not the installed proxy is not asked anything.
  DaemonConfigurations distrusting(socket(), browser_core::providerRequirement("/usr/bin/true"));
  EXPECT_FALSE(answer_of<Stored>([&](auto done) { distrusting.load(done); }));
  EXPECT_EQ(distrusting.running_version(), std::nullopt);
}

}  // namespace
}  // namespace qv::native_browser_protection
