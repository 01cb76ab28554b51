// The real service and provider with the real VPN core, and no service of the VPN reachable:
// the machine's default route leads to a namespace where nothing listens. The core starts
// once per process and lives until it ends, so one host serves every test of this file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extension_world.hpp"

namespace qv::tunnel_extension::world_test {
namespace {

namespace fs = std::filesystem;
using netext::VpnStatus;
using nlohmann::json;

constexpr auto kCoreBudget = std::chrono::seconds(90);

const json kWorldConnect = {{"connect", {{"token", "token-of-the-world"}, {"location", "se"}}}};

// The folder of the core's app group and of the System keychain, for the whole process.
class CoreFolder : public ::testing::Environment {
 public:
  static const fs::path& path() {
    static const fs::path folder = [] {
      std::string pattern = (fs::temp_directory_path() / "qv-extension-core-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      return fs::path(pattern);
    }();
    return folder;
  }
  void TearDown() override {
    std::error_code error;
    if (used) fs::remove_all(path(), error);
  }
  static inline bool used = false;
};

[[maybe_unused]] const auto* const kCoreFolder =
    ::testing::AddGlobalTestEnvironment(new CoreFolder);

// The IPv4 name servers of the machine's resolver file, which the in-process core uses.
std::vector<std::string> name_servers() {
  std::vector<std::string> servers;
  std::ifstream file("/etc/resolv.conf");
  std::string word;
  std::string address;
  while (file >> word) {
    if (word == "nameserver" && file >> address && address.find(':') == std::string::npos &&
        !address.starts_with("127.")) {
      servers.push_back(address);
    }
  }
  return servers;
}

class RealCoreWorld : public ExtensionWorld {
 protected:
  // The name servers live in the internet, where nothing listens: the core's look-ups are
  // refused at once instead of running into their timeouts.
  void SetUp() override {
    ExtensionWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& server : name_servers()) {
      auto added = internet_->check({"ip", "addr", "add", server + "/32", "dev", "lo"});
      ASSERT_TRUE(added) << added.error();
    }
  }

  // The core keeps the host as its callbacks' context until the process ends.
  std::shared_ptr<ProviderHost> host() {
    static auto* host = [this] {
      CoreFolder::used = true;
      return new std::shared_ptr<ProviderHost>(
          std::make_shared<ProviderHost>(host_options(real_core_functions(), CoreFolder::path())));
    }();
    return *host;
  }
};

TEST_F(RealCoreWorld, WithTheKillSwitchAFailedConnectBlocksAndTheStartCompletes) {
  start_service(host(), R"({"kill_switch":true})");
  auto started = client_->start(kWorldConnect);
  ASSERT_TRUE(started) << started.error();
  const auto connected = follow_until(
      [](const auto& report) { return report.status != VpnStatus::Connecting; }, kCoreBudget);
  ASSERT_TRUE(connected.reached);
  // The start completed with the block; the core's next attempt may already have the tunnel
  // reasserting by the time the status is read.
  ASSERT_THAT(connected.last.status, ::testing::AnyOf(VpnStatus::Connected, VpnStatus::Reasserting))
      << (connected.last.last_error ? connected.last.last_error->message : "");

  // The block settings: everything routed into the TUN.
  EXPECT_TRUE(routes_to(ip_json({"-4", "route", "show", "table", kTable}), "default"));
  EXPECT_TRUE(routes_to(ip_json({"-6", "route", "show", "table", kTable}), "default"));

  ASSERT_TRUE(client_->stop());
  EXPECT_TRUE(wait_for(VpnStatus::Disconnected, kCoreBudget).reached);
}

TEST_F(RealCoreWorld, WithoutTheKillSwitchAFailedConnectEndsTheStartWithTheCoresReason) {
  start_service(host(), R"({"kill_switch":false})");
  auto started = client_->start(kWorldConnect);
  ASSERT_TRUE(started) << started.error();
  const auto ended = wait_for(VpnStatus::Disconnected, kCoreBudget);
  ASSERT_TRUE(ended.reached);
  ASSERT_TRUE(ended.last.last_error);
  // The core's reason as it gave it: {"message":…,"problem":…}.
  const auto reason = json::parse(ended.last.last_error->message, nullptr, false);
  ASSERT_TRUE(reason.is_object()) << ended.last.last_error->message;
  EXPECT_FALSE(reason.value("message", "").empty()) << reason.dump();
  // Nothing is left routed into the tunnel (its table may never have been made).
  EXPECT_FALSE(routes_to(ip_json({"route", "show", "table", "all"}), "default"));
}

}  // namespace
}  // namespace qv::tunnel_extension::world_test
